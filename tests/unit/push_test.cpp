// The push configuration, the device registry and the building blocks of a delivery. Nothing
// here reaches the network: the cases that would send are left to the integration tests, which
// point the relay at a fake on the loopback.
#include "service/push.hpp"
#include "rt/text.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "service/api.hpp"

namespace {

namespace fs = std::filesystem;
using protocol::ApnsEnvironment;
using protocol::Device;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A fresh private key in PKCS#8 PEM, as Apple hands out .p8 files.
std::string new_key_pem(const char* type, const char* param) {
  EVP_PKEY* key = std::string_view(type) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param)
                                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, type, 2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

std::string public_pem(const push::SigningKey& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key.pkey.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

class PushTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The HTTP engine that Push::load builds lives on the runtime.
    runtime = rt::start(2).release();
    p256 = new std::string(new_key_pem("EC", "P-256"));
  }
  static inline rt::Runtime* runtime = nullptr;
  static inline std::string* p256 = nullptr;

  void SetUp() override {
    if (const char* h = std::getenv("HOME")) old_home = h;
    std::string tmpl = (fs::temp_directory_path() / "plovrane-push-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    ::setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  fs::path state() const { return home / ".plovrane"; }

  // Loads with stdout captured; returns the push state and the lines it printed.
  std::pair<std::unique_ptr<push::Push>, std::vector<std::string>> load() {
    testing::internal::CaptureStdout();
    auto p = push::Push::load();
    return {std::move(p), lines_of(testing::internal::GetCapturedStdout())};
  }

  fs::path home;
  std::optional<std::string> old_home;
};

Device phone(std::string name, std::optional<std::string> handle, std::optional<std::string> token,
             ApnsEnvironment env = ApnsEnvironment::Production) {
  return Device{std::move(handle), std::move(token), env, std::move(name)};
}

TEST_F(PushTest, LoadChoosesTheModeFromTheFiles) {
  struct Case {
    const char* what;
    // Relative to the state folder; "{key}" in a text becomes the path of a P-256 key file.
    std::map<std::string, std::string> files;
    std::string_view mode;
    std::string relay;  // the relay address in relay mode
    std::vector<std::string> lines;
  };
  auto missing_key = (home / "nowhere" / "AuthKey.p8").string();
  auto p384_key = home / "p384.p8";
  write_file(p384_key, new_key_pem("EC", "P-384"));
  auto rsa_key = home / "rsa.p8";
  write_file(rsa_key, new_key_pem("RSA", nullptr));
  auto good_key = home / "AuthKey.p8";
  write_file(good_key, *p256);
  auto apns = [](std::string path) {
    return R"({"key_id":"KEY123","team_id":"TEAM9","topic":"app.plovrane","key_path":")" + path +
           R"("})";
  };
  const std::string unusable_end = "; pushes off. Remove it to use the relay.";
  const std::string kDefault(push::kDefaultRelay);

  std::vector<Case> cases = {
      {"no files", {}, "relay", kDefault, {"[push] via relay " + kDefault}},
      {"blank relay", {{"push.json", R"({"relay":" \t "})"}}, "off", "", {"[push] off"}},
      {"null relay",
       {{"push.json", R"({"relay":null})"}},
       "relay",
       kDefault,
       {"[push] via relay " + kDefault}},
      {"no relay key",
       {{"push.json", R"({"other":1})"}},
       "relay",
       kDefault,
       {"[push] via relay " + kDefault}},
      {"relay trimmed",
       {{"push.json", R"({"relay":"  https://relay.example/ \n"})"}},
       "relay",
       "https://relay.example/",
       {"[push] via relay https://relay.example/"}},
      {"push.json of the wrong type",
       {{"push.json", R"({"relay":5})"}},
       "relay",
       kDefault,
       {"[push] push.json unreadable (relay: invalid type: integer `5`, expected a string); "
        "using the default relay",
        "[push] via relay " + kDefault}},
      {"push.json with the relay twice",
       {{"push.json", R"({"relay":"a","relay":"b"})"}},
       "relay",
       kDefault,
       {"[push] push.json unreadable (duplicate field `relay`); using the default relay",
        "[push] via relay " + kDefault}},
      // Not UTF-8 reads like a file that cannot be read at all: no warning.
      {"push.json not UTF-8",
       {{"push.json", "{\"relay\":\"\xff\"}"}},
       "relay",
       kDefault,
       {"[push] via relay " + kDefault}},
      {"apns.json with a missing key file wins over a working relay",
       {{"apns.json", apns(missing_key)}, {"push.json", R"({"relay":"https://relay.example"})"}},
       "off",
       "",
       {"[push] apns.json unusable (" + missing_key + ": No such file or directory)" + unusable_end,
        "[push] off"}},
      {"apns.json missing two keys names the first in key order",
       {{"apns.json", R"({"key_id":"K","key_path":"/k"})"}},
       "off",
       "",
       {"[push] apns.json unusable (missing field `team_id`)" + unusable_end, "[push] off"}},
      {"apns.json missing key_id and key_path",
       {{"apns.json", R"({"topic":"t","team_id":"T"})"}},
       "off",
       "",
       {"[push] apns.json unusable (missing field `key_id`)" + unusable_end, "[push] off"}},
      {"apns.json with a P-384 key",
       {{"apns.json", apns(p384_key.string())}},
       "off",
       "",
       {"[push] apns.json unusable (the EC key is on the curve secp384r1; ES256 needs P-256)" +
            unusable_end,
        "[push] off"}},
      {"apns.json usable",
       {{"apns.json", apns(good_key.string())}},
       "direct",
       "",
       {"[push] direct to APNs (key KEY123)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(state());
    for (const auto& [name, text] : c.files) write_file(state() / name, text);
    auto [p, lines] = load();
    EXPECT_EQ(push::mode_name(p->mode), c.mode);
    if (const auto* r = std::get_if<push::Relay>(&p->mode)) {
      EXPECT_EQ(r->address, c.relay);
    }
    EXPECT_EQ(lines, c.lines);
    // Apple's API wants HTTP/2 and no time limit; the relay gets 10 s per call.
    bool direct = c.mode == "direct";
    EXPECT_EQ(p->client.http2_only, direct);
    EXPECT_EQ(
        p->client.timeout,
        direct ? std::nullopt : std::optional<std::chrono::milliseconds>(std::chrono::seconds(10)));
    EXPECT_TRUE(p->devices.empty());
    EXPECT_EQ(p->devices_path, state() / "devices.json");
  }
}

TEST_F(PushTest, LoadReportsUnreadableConfigurationFiles) {
  struct Case {
    const char* what;
    std::string file;
    bool as_folder;
    std::string content;
    std::string line_start;
  };
  for (const auto& c : {
           Case{"apns.json is a folder", "apns.json", true, "",
                "[push] apns.json unusable (Is a directory); pushes off."},
           Case{"apns.json not JSON", "apns.json", false, "{key_id",
                "[push] apns.json unusable (parse error"},
           Case{"apns.json not UTF-8", "apns.json", false, "{\"key_id\":\"\xc3\"}",
                "[push] apns.json unusable (stream did not contain valid UTF-8); pushes off."},
           Case{"push.json not JSON", "push.json", false, "relay=x",
                "[push] push.json unreadable (parse error"},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(state());
    if (c.as_folder) {
      fs::create_directories(state() / c.file);
    } else {
      write_file(state() / c.file, c.content);
    }
    auto [p, lines] = load();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.front(), StartsWith(c.line_start));
  }
  // A push.json that cannot be read (here: a folder) quietly means the default relay.
  fs::remove_all(state());
  fs::create_directories(state() / "push.json");
  auto [p, lines] = load();
  EXPECT_THAT(lines, ElementsAre("[push] via relay " + std::string(push::kDefaultRelay)));
}

TEST_F(PushTest, KeyFilesThatAreNotUsableEcKeys) {
  auto rsa = push::signing_key_from_pem(new_key_pem("RSA", nullptr));
  ASSERT_FALSE(rsa.has_value());
  EXPECT_THAT(rsa.error(), StartsWith("not an EC private key in PEM form"));
  EXPECT_FALSE(push::signing_key_from_pem("").has_value());
  EXPECT_FALSE(push::signing_key_from_pem("-----BEGIN PRIVATE KEY-----\nAAAA\n").has_value());
  // An encrypted key is refused, not answered with a passphrase prompt on the terminal.
  auto plain = push::signing_key_from_pem(*p256);
  ASSERT_TRUE(plain.has_value());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, plain->pkey.get(), EVP_aes_128_cbc(), "secret", 6, nullptr,
                                nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string encrypted(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EXPECT_FALSE(push::signing_key_from_pem(encrypted).has_value());
}

TEST_F(PushTest, DeviceListFromDisk) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t devices;
    std::string line_start;  // empty: no line besides the mode
  };
  for (const auto& c : {
           Case{"valid", R"([{"push_handle":"h1","environment":"production","name":"A"},
                {"apns_token":"t2","push_handle":null,"environment":"development","name":"B",
                 "extra":[1,{"x":2}]}])",
                2, ""},
           Case{"one element without a name", R"([{"push_handle":"h","environment":"production",
                "name":"A"},{"push_handle":"h2","environment":"production"}])",
                0,
                "[push] ignoring unreadable " + (state() / "devices.json").string() +
                    ": element 1: missing field `name`"},
           Case{"a key twice inside an element",
                R"([{"push_handle":"h","push_handle":"g","environment":"production","name":"A"}])",
                0,
                "[push] ignoring unreadable " + (state() / "devices.json").string() +
                    ": element 0: duplicate field `push_handle`"},
           Case{"a key twice in a later element; repeats deeper down are the value's own",
                R"([{"push_handle":"h","environment":"production","name":"A","x":{"k":1,"k":2}},
                {"name":"B","name":"C","environment":"production","push_handle":"h2"}])",
                0,
                "[push] ignoring unreadable " + (state() / "devices.json").string() +
                    ": element 1: duplicate field `name`"},
           Case{"unknown environment",
                R"([{"push_handle":"h","environment":"staging","name":"A"}])", 0,
                "[push] ignoring unreadable"},
           Case{"an object, not a list",
                R"({"push_handle":"h","environment":"production","name":"A"})", 0,
                "[push] ignoring unreadable"},
           Case{"empty file", "", 0, "[push] ignoring unreadable"},
       }) {
    SCOPED_TRACE(c.what);
    write_file(state() / "devices.json", c.text);
    auto [p, lines] = load();
    EXPECT_EQ(p->devices.size(), c.devices);
    ASSERT_FALSE(lines.empty());
    if (c.line_start.empty()) {
      EXPECT_EQ(lines.size(), 1u);
    } else {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_THAT(lines[1], StartsWith(c.line_start));
    }
    // The bad file stays until the next save replaces it.
    EXPECT_EQ(read_all(state() / "devices.json"), c.text);
  }
}

TEST(DeviceJson, AbsentHandleOrTokenIsLeftOut) {
  EXPECT_EQ(protocol::to_json(phone("A", "h", std::nullopt)),
            R"({"push_handle":"h","environment":"production","name":"A"})");
  EXPECT_EQ(protocol::to_json(phone("B", std::nullopt, "t", ApnsEnvironment::Development)),
            R"({"apns_token":"t","environment":"development","name":"B"})");
  EXPECT_EQ(protocol::to_pretty_json({}), "[]");
  EXPECT_EQ(protocol::to_pretty_json({phone("A", "h", "t")}),
            "[\n  {\n    \"push_handle\": \"h\",\n    \"apns_token\": \"t\",\n"
            "    \"environment\": \"production\",\n    \"name\": \"A\"\n  }\n]");
}

TEST(DeviceJson, ReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  for (const auto& c : {
           Case{R"({"environment":"development","name":"A","push_handle":null})", ""},
           Case{R"({"environment":"production"})", "missing field `name`"},
           Case{R"({"name":"A"})", "missing field `environment`"},
           Case{R"({"environment":"Production","name":"A"})",
                "environment: unknown variant `Production`, expected one of `development`, "
                "`production`"},
           Case{R"({"environment":"production","name":"A","name":"A"})", "duplicate field `name`"},
           Case{R"({"environment":"production","name":"A","apns_token":7})",
                "apns_token: invalid type: integer `7`, expected a string"},
           Case{R"([])", "invalid type: a sequence, expected struct Device"},
       }) {
    auto doc = json::parse(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    auto d = protocol::read_device(*doc);
    if (c.error.empty()) {
      EXPECT_TRUE(d.has_value()) << c.text << ": " << d.error();
    } else {
      ASSERT_FALSE(d.has_value()) << c.text;
      EXPECT_EQ(d.error(), c.error) << c.text;
    }
  }
}

TEST_F(PushTest, RegistrationReplacesTheSamePhone) {
  struct Step {
    Device device;
    bool kept;
    std::string line;  // empty: nothing printed
  };
  struct Case {
    const char* what;
    std::vector<Device> before;
    std::vector<Step> steps;
    std::vector<Device> after;
  };
  std::vector<Case> cases = {
      {"same name with a new token replaces and moves to the end",
       {phone("A", std::nullopt, "tok-old-111111"), phone("B", "hb", std::nullopt)},
       {{phone("A", std::nullopt, "tok-new-222222"), true,
         "[push] registered A (Production, token \u2026222222)"}},
       {phone("B", "hb", std::nullopt), phone("A", std::nullopt, "tok-new-222222")}},
      {"another name with a stored handle removes the stored phone",
       {phone("A", "handle-123456", std::nullopt), phone("C", "hc", std::nullopt)},
       {{phone("B", "handle-123456", std::nullopt, ApnsEnvironment::Development), true,
         "[push] registered B (Development, handle \u2026123456)"}},
       {phone("C", "hc", std::nullopt),
        phone("B", "handle-123456", std::nullopt, ApnsEnvironment::Development)}},
      {"another name with a stored token removes the stored phone",
       {phone("A", "ha", "same-token")},
       {{phone("B", "hb", "same-token"), true,
         "[push] registered B (Production, handle \u2026hb, token \u2026-token)"}},
       {phone("B", "hb", "same-token")}},
      {"absent handles are not equal to each other",
       {phone("A", std::nullopt, "ta")},
       {{phone("B", std::nullopt, "tb"), true, "[push] registered B (Production, token \u2026tb)"}},
       {phone("A", std::nullopt, "ta"), phone("B", std::nullopt, "tb")}},
      {"blank token and no handle is refused and changes nothing",
       {phone("A", "ha", std::nullopt)},
       {{phone("A", std::nullopt, "  \t "), false, ""}, {phone("A", "", ""), false, ""}},
       {phone("A", "ha", std::nullopt)}},
      {"blanks around a handle are trimmed before storing and logging",
       {},
       {{phone("A", "  handle-abcdef \n", " "), true,
         "[push] registered A (Production, handle \u2026abcdef)"}},
       {phone("A", "handle-abcdef", std::nullopt)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(state());
    if (!c.before.empty()) write_file(state() / "devices.json", protocol::to_pretty_json(c.before));
    auto [p, lines] = load();
    ASSERT_EQ(p->devices, c.before);
    for (const auto& s : c.steps) {
      testing::internal::CaptureStdout();
      EXPECT_EQ(p->register_device(s.device), s.kept);
      auto printed = lines_of(testing::internal::GetCapturedStdout());
      EXPECT_EQ(printed,
                s.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.line});
    }
    EXPECT_EQ(p->devices, c.after);
    if (c.after == c.before) {
      // Nothing changed, so nothing was written either.
      EXPECT_EQ(fs::exists(state() / "devices.json"), !c.before.empty());
    } else {
      // Written whole, pretty, without a final newline, and read back the same at the next start.
      EXPECT_EQ(read_all(state() / "devices.json"), protocol::to_pretty_json(c.after));
      EXPECT_EQ(load().first->devices, c.after);
    }
  }
}

TEST_F(PushTest, RegistrationCreatesTheStateFolder) {
  auto [p, lines] = load();
  ASSERT_FALSE(fs::exists(state()));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(p->register_device(phone("A", "h", std::nullopt)));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_all(state() / "devices.json"),
            "[\n  {\n    \"push_handle\": \"h\",\n    \"environment\": \"production\",\n"
            "    \"name\": \"A\"\n  }\n]");
  EXPECT_FALSE(fs::exists(state() / "devices.json.tmp"));
}

TEST_F(PushTest, DroppingKeepsAPhoneThatRegisteredAnew) {
  write_file(
      state() / "devices.json",
      protocol::to_pretty_json({phone("A", std::nullopt, "t-a-new"),
                                phone("B", std::nullopt, "t-b"), phone("C", "h-c", std::nullopt)}));
  auto [p, lines] = load();
  testing::internal::CaptureStdout();
  // A registered anew while its old token was refused; B and C are gone as they stand (the
  // environment is not compared).
  p->drop({phone("A", std::nullopt, "t-a-old"),
           phone("B", std::nullopt, "t-b", ApnsEnvironment::Development),
           phone("C", "h-c", std::nullopt)});
  EXPECT_THAT(lines_of(testing::internal::GetCapturedStdout()),
              ElementsAre("[push] dropped A: its token is no longer valid",
                          "[push] dropped B: its token is no longer valid",
                          "[push] dropped C: its token is no longer valid"));
  std::vector<Device> left{phone("A", std::nullopt, "t-a-new")};
  EXPECT_EQ(p->devices, left);
  EXPECT_EQ(read_all(state() / "devices.json"), protocol::to_pretty_json(left));
}

TEST(Tail, LastSixCharacters) {
  struct Case {
    std::string_view in, out;
  };
  for (auto c :
       {Case{"abcd", "abcd"}, Case{"0123456789", "456789"}, Case{"", ""}, Case{"abcdef", "abcdef"},
        // Characters, not bytes: seven two-byte letters keep six.
        Case{"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e8", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e8"},
        Case{"x\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600",
             "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"}}) {
    EXPECT_EQ(push::tail(c.in), c.out) << c.in;
  }
}

TEST_F(PushTest, NotifyWithoutAnythingToSend) {
  protocol::Request r;
  r.id = "r_1";
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::vector<Device> devices;
    std::vector<std::string> lines;
  };
  auto key = home / "AuthKey.p8";
  write_file(key, *p256);
  std::string apns =
      R"({"key_id":"K","team_id":"T","topic":"t","key_path":")" + key.string() + R"("})";
  for (const auto& c : {
           Case{"no phones", {}, {}, {}},
           Case{"pushes off with phones",
                {{"push.json", R"({"relay":""})"}},
                {phone("A", "h", "t")},
                {}},
           Case{"direct mode skips phones without a token",
                {{"apns.json", apns}},
                {phone("A", "h", std::nullopt), phone("B", "h2", std::nullopt)},
                {"[push] A has no APNs token for direct mode; skipped",
                 "[push] B has no APNs token for direct mode; skipped"}},
           Case{"relay mode skips phones without a handle",
                {{"push.json", R"({"relay":"http://127.0.0.1:9"})"}},
                {phone("A", std::nullopt, "t")},
                {"[push] A has no push handle (update the app); skipped"}},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(state());
    for (const auto& [name, text] : c.files) write_file(state() / name, text);
    write_file(state() / "devices.json", protocol::to_pretty_json(c.devices));
    auto [p, load_lines] = load();
    testing::internal::CaptureStdout();
    asio::co_spawn(runtime->io, p->notify(r), asio::use_future).get();
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStdout()), c.lines);
    EXPECT_EQ(p->devices, c.devices);
  }
}

TEST(ApnsCall, AddressHeadersAndBody) {
  push::ApnsConfig config{"KEY123", "TEAM9", "app.plovrane.ios", "/k"};
  protocol::Request r;
  r.id = "r_18c0a1b2c3d01";
  struct Case {
    ApnsEnvironment env;
    std::string token;
    std::uint64_t now;
    std::string url;
    std::string expiration;
  };
  for (const auto& c : {
           Case{ApnsEnvironment::Production, "a1b2c3", 1700000000,
                "https://api.push.apple.com/3/device/a1b2c3", "1700000600"},
           Case{ApnsEnvironment::Development, "a1b2c3", 1700000000,
                "https://api.sandbox.push.apple.com/3/device/a1b2c3", "1700000600"},
           // A clock before 1970 counts as 0.
           Case{ApnsEnvironment::Production, "ff", 0, "https://api.push.apple.com/3/device/ff",
                "600"},
           // A token can only ever name one path segment of the device route.
           Case{ApnsEnvironment::Production, "../x?y", 1,
                "https://api.push.apple.com/3/device/..%2Fx%3Fy", "601"},
       }) {
    auto call = push::apns_call(config, c.token, c.env, "JWT.TEXT.SIG", r, c.now);
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.url, c.url);
    std::map<std::string, std::string> headers;
    for (const auto& h : call.headers) headers[h.name] = h.value;
    EXPECT_EQ(headers, (std::map<std::string, std::string>{
                           {"authorization", "Bearer JWT.TEXT.SIG"},
                           {"apns-topic", "app.plovrane.ios"},
                           {"apns-push-type", "alert"},
                           {"apns-priority", "10"},
                           {"apns-expiration", c.expiration},
                           {"content-type", "application/json"},
                       }));
    EXPECT_EQ(call.body,
              R"({"aps":{"alert":{"body":"An agent needs you","title":"Plovrane"},)"
              R"("interruption-level":"time-sensitive","sound":"default","thread-id":"plovrane"},)"
              R"("request_id":"r_18c0a1b2c3d01"})");
  }
}

TEST(RelayCall, OneSlashBeforeThePath) {
  protocol::Request r;
  r.id = "r_1";
  for (std::string_view base :
       {"http://127.0.0.1:9000", "http://127.0.0.1:9000/", "http://127.0.0.1:9000///"}) {
    auto call = push::relay_call(base, "handle\"1", r);
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.url, "http://127.0.0.1:9000/v1/push") << base;
    EXPECT_EQ(call.body, R"({"push_handle":"handle\"1","request_id":"r_1"})");
    ASSERT_EQ(call.headers.size(), 1u);
    EXPECT_EQ(call.headers[0].name, "content-type");
    EXPECT_EQ(call.headers[0].value, "application/json");
  }
}

TEST(AnswerTexts, StatusRetryAfterAndBodies) {
  EXPECT_EQ(push::status_line(410), "410 Gone");
  EXPECT_EQ(push::status_line(400), "400 Bad Request");
  EXPECT_EQ(push::status_line(429), "429 Too Many Requests");
  EXPECT_EQ(push::status_line(299), "299");

  struct Case {
    std::optional<std::string> header;
    std::string shown;
  };
  for (const auto& c :
       {Case{"30", "30"}, Case{std::nullopt, "?"},
        Case{"Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:00 GMT"},
        Case{"1\t2", "1\t2"}, Case{"3\x01", "?"}, Case{"\u00e9", "?"}, Case{"", ""}}) {
    rt::HttpAnswer a;
    a.status = 429;
    a.headers.push_back({"x-other", "1"});
    if (c.header) a.headers.push_back({"retry-after", *c.header});
    EXPECT_EQ(push::retry_after(a), c.shown) << c.header.value_or("(none)");
  }

  EXPECT_EQ(push::first_chars(std::string(1000, 'x'), 200), std::string(200, 'x'));
  EXPECT_EQ(push::first_chars("ab", 200), "ab");
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\u00e9";
  EXPECT_EQ(push::first_chars(accents, 200).size(), 400u);
  EXPECT_EQ(rt::lossy_utf8("ok \xff\xc3 \u00e9"), "ok \uFFFD\uFFFD \u00e9");
}

// Runs Debian's python3 with the cryptography package: a verifier that shares no code with ours.
std::string python(const std::string& script, const fs::path& dir) {
  auto file = dir / "check.py";
  write_file(file, script);
  std::string out;
  FILE* f = ::popen(("/usr/bin/python3 " + file.string() + " 2>&1").c_str(), "r");
  if (f == nullptr) return "cannot run python3";
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST_F(PushTest, ProviderTokenVerifiesWithThePublicKey) {
  auto key = push::signing_key_from_pem(*p256);
  ASSERT_TRUE(key.has_value()) << key.error();
  push::ApnsConfig config{"KEY123ABCD", "TEAM987654", "app.plovrane.ios", "/k"};
  auto token = push::sign_token(*key, config, 1700000000);
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(token->find('='), std::string::npos);
  write_file(home / "pub.pem", public_pem(*key));

  auto check = [&](const std::string& t) {
    return python(
        "import base64, sys\n"
        "from cryptography.hazmat.primitives import hashes, serialization\n"
        "from cryptography.hazmat.primitives.asymmetric import ec\n"
        "from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature\n"
        "from cryptography.exceptions import InvalidSignature\n"
        "def b64(s): return base64.urlsafe_b64decode(s + '=' * (-len(s) % 4))\n"
        "token = '" +
            t +
            "'\n"
            "head, claims, sig = token.split('.')\n"
            "raw = b64(sig)\n"
            "assert len(raw) == 64, len(raw)\n"
            "der = encode_dss_signature(int.from_bytes(raw[:32], 'big'), int.from_bytes(raw[32:], "
            "'big'))\n"
            "key = serialization.load_pem_public_key(open('" +
            (home / "pub.pem").string() +
            "', 'rb').read())\n"
            "try:\n"
            "    key.verify(der, (head + '.' + claims).encode(), ec.ECDSA(hashes.SHA256()))\n"
            "    print('VALID')\n"
            "except InvalidSignature:\n"
            "    print('INVALID')\n"
            "print(b64(head).decode())\n"
            "print(b64(claims).decode())\n",
        home);
  };
  EXPECT_EQ(check(*token),
            "VALID\n"
            R"({"typ":"JWT","alg":"ES256","kid":"KEY123ABCD"})"
            "\n"
            R"({"iss":"TEAM987654","iat":1700000000})"
            "\n");
  // The verifier does tell: the same signature over other claims fails.
  auto first_dot = token->find('.');
  auto second_dot = token->find('.', first_dot + 1);
  std::string forged = token->substr(0, first_dot + 1) +
                       push::base64url(R"({"iss":"TEAM987654","iat":1700000001})") +
                       token->substr(second_dot);
  EXPECT_THAT(check(forged), StartsWith("INVALID\n"));
}

TEST_F(PushTest, ProviderTokenIsReusedForLessThan45Minutes) {
  auto key = push::signing_key_from_pem(*p256);
  ASSERT_TRUE(key.has_value());
  push::Direct d{{"K", "T", "t", "/k"}, *key};
  auto t0 = std::chrono::steady_clock::now();
  using std::chrono::seconds;
  auto first = push::provider_token(d, t0, 1000);
  ASSERT_TRUE(first.has_value());
  struct Case {
    seconds later;
    bool same;
  };
  for (const auto& c : {Case{seconds(600), true}, Case{seconds(2699), true},
                        Case{seconds(2700), false}, Case{seconds(46 * 60), false}}) {
    // Each case asks a fresh copy of the cache as it stood after the first token.
    d.cache->token.emplace(t0, *first);
    auto again = push::provider_token(d, t0 + c.later, 1000 + c.later.count());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again == *first, c.same) << c.later.count();
    if (!c.same) {
      // The new token carries the new time and now sits in the cache.
      EXPECT_EQ(d.cache->token->second, *again);
      EXPECT_EQ(d.cache->token->first, t0 + c.later);
    }
  }
}

TEST_F(PushTest, RegisterRouteAnswers) {
  auto app = std::make_shared<api::App>();
  app->push = load().first;
  struct Case {
    std::string ctype;
    std::string body;
    unsigned status;
    std::string answer_start;
    std::size_t devices;
  };
  for (const auto& c : {
           Case{"application/json", R"({"name":"A","environment":"production"})", 422,
                "send push_handle or apns_token", 0},
           Case{"application/json", R"({"push_handle":"h","environment":"production"})", 422,
                "Failed to deserialize the JSON body into the target type: missing field `name`",
                0},
           Case{"text/plain", R"({"push_handle":"h","environment":"production","name":"A"})", 415,
                "Expected request with `Content-Type: application/json`", 0},
           Case{"application/json", R"({"push_handle":"h","environment":"production","name":"A"})",
                204, "", 1},
       }) {
    http::Request req;
    req.method = "POST";
    req.path = "/v1/devices";
    req.headers.push_back({"content-type", c.ctype});
    req.body = c.body;
    testing::internal::CaptureStdout();
    auto a = asio::co_spawn(runtime->io, api::register_device(app, req), asio::use_future).get();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_THAT(a.body, StartsWith(c.answer_start)) << c.body;
    if (c.status == 422 && c.answer_start.starts_with("send")) {
      EXPECT_EQ(a.body, c.answer_start);
    }
    EXPECT_EQ(app->push->device_count(), c.devices) << c.body;
  }
  EXPECT_TRUE(fs::exists(state() / "devices.json"));
}

}  // namespace
