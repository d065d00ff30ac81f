#include "service/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "rt/out.hpp"
#include "rt/state_dir.hpp"
#include "rt/text.hpp"

namespace store {

namespace {

std::optional<std::string> empty_to_absent(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  std::string text = std::move(ss).str();
  if (!rt::valid_utf8(text)) return {};
  return text;
}

// Appends one whole line or nothing; 0 or the error number. Part of a line left behind by a
// full disk would take in the next append's line, and both would be unreadable: a request
// answered after the disk had room again would be lost at the next start.
int append_line(const std::filesystem::path& path, std::string line) {
  // Read access too: the last byte tells whether the file ends in a whole line.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  // The appends are serialised by the store, so this is where the line will start.
  const off_t start = st.st_size;
  // A file that does not end in a newline ends in a cut line (a crash during a write, or a
  // failure that could not be undone): this line starts on a fresh one so that it stays whole.
  char last = '\n';
  if (start > 0 && ::pread(fd, &last, 1, start - 1) == 1 && last != '\n') line.insert(0, 1, '\n');
  // One write per line keeps lines whole even if another process appends too; a short one
  // (the disk filled up) is followed by another, which then reports why.
  int err = 0;
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err != 0 && done > 0 && ::ftruncate(fd, start) != 0) {
    // Left as it is: the next append sees the cut line and starts after it.
  }
  ::close(fd);
  return err;
}

}  // namespace

std::string make_id(std::uint64_t now_ms, std::uint64_t counter) {
  return fmt::format("r_{:x}{:02x}", now_ms, counter & 0xff);
}

std::vector<protocol::Request> rebuild(std::string_view text, std::uint64_t now_ms) {
  std::unordered_map<std::string, protocol::Request> last;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto r = protocol::parse_request(line);
    if (!r) continue;
    std::string id = r->id;
    last.insert_or_assign(std::move(id), std::move(*r));
  }
  std::vector<protocol::Request> kept, finished;
  for (auto& [id, r] : last) {
    if (r.status == protocol::Status::Pending) {
      std::uint64_t age = r.created_at > now_ms ? 0 : now_ms - r.created_at;
      if (age < kPendingMaxAgeMs) kept.push_back(std::move(r));
    } else {
      finished.push_back(std::move(r));
    }
  }
  std::sort(finished.begin(), finished.end(),
            [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  if (finished.size() > kFinishedKept) finished.resize(kFinishedKept);
  kept.insert(kept.end(), std::make_move_iterator(finished.begin()),
              std::make_move_iterator(finished.end()));
  return kept;
}

std::unique_ptr<Store> Store::with_history(std::filesystem::path path) {
  auto s = std::make_unique<Store>();
  for (auto& r : rebuild(read_text(path), rt::now_ms())) {
    std::string id = r.id;
    s->requests.emplace(std::move(id), Cell(std::move(r)));
  }
  s->history = std::move(path);
  return s;
}

protocol::Request Store::create(const protocol::CreateRequest& body) {
  protocol::Request r;
  r.status = protocol::Status::Pending;
  r.reason = body.reason;
  r.app = empty_to_absent(body.app);
  r.title = empty_to_absent(body.title);
  r.agent = empty_to_absent(body.agent);
  r.ask = empty_to_absent(body.ask);
  std::lock_guard g(mu);
  // An id already in use (256 creations in one millisecond, or a clock that stepped back) would
  // replace a live request and strand its waiters: take the next counter value instead.
  do {
    r.created_at = r.updated_at = rt::now_ms();
    r.id = make_id(r.created_at, seq.fetch_add(1));
  } while (requests.contains(r.id));
  requests.emplace(r.id, Cell(r));
  record(r);
  return r;
}

std::optional<protocol::Request> Store::get(std::string_view id) {
  std::lock_guard g(mu);
  auto it = requests.find(std::string(id));
  if (it == requests.end()) return std::nullopt;
  return it->second.borrow();
}

std::vector<protocol::Request> Store::list(bool all) {
  std::vector<protocol::Request> out;
  {
    std::lock_guard g(mu);
    for (auto& [id, cell] : requests) {
      auto r = cell.borrow();
      if (all || r.status == protocol::Status::Pending) out.push_back(std::move(r));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  return out;
}

std::optional<protocol::Request> Store::close(std::string_view id, protocol::Status status,
                                              std::optional<std::string> note,
                                              std::optional<std::string> answer) {
  std::lock_guard g(mu);
  auto it = requests.find(std::string(id));
  if (it == requests.end()) return std::nullopt;
  bool changed = it->second.send_if_modified([&](protocol::Request& r) {
    if (r.status != protocol::Status::Pending) return false;
    r.status = status;
    r.note = std::move(note);
    r.answer = std::move(answer);
    r.updated_at = rt::now_ms();
    return true;
  });
  auto now = it->second.borrow();
  if (changed) record(now);
  return now;
}

std::optional<Receiver> Store::subscribe(std::string_view id) {
  std::lock_guard g(mu);
  auto it = requests.find(std::string(id));
  if (it == requests.end()) return std::nullopt;
  return it->second.subscribe();
}

void Store::record(const protocol::Request& r) {
  if (!history) return;
  std::string line = protocol::to_json(r);
  line.push_back('\n');
  if (int err = append_line(*history, std::move(line)); err != 0)
    rt::log("[store] could not write history: {}",
            std::error_code(err, std::generic_category()).message());
}

}  // namespace store
