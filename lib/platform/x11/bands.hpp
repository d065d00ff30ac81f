// A few helper threads that run one job split into bands, the calling thread taking the
// first band: the colour conversion of a large picture on several cores at once. The threads
// live as long as the helper and sleep between jobs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::x11 {

struct Bands {
  using Job = std::function<void(unsigned band, unsigned bands)>;

  explicit Bands(unsigned helpers) {
    for (unsigned i = 0; i < helpers; ++i) threads.emplace_back([this, i] { serve(i + 1); });
  }
  Bands(const Bands&) = delete;
  Bands& operator=(const Bands&) = delete;
  ~Bands() {
    {
      std::lock_guard lock(mu);
      quit = true;
    }
    wake.notify_all();
    for (auto& t : threads) t.join();
  }

  unsigned count() const { return static_cast<unsigned>(threads.size()) + 1; }

  // Runs job(band, count()) for every band and returns once all are done.
  void run(const Job& job) {
    {
      std::lock_guard lock(mu);
      current = &job;
      ++round;
      pending = static_cast<unsigned>(threads.size());
    }
    wake.notify_all();
    job(0, count());
    std::unique_lock lock(mu);
    finished.wait(lock, [&] { return pending == 0; });
    current = nullptr;
  }

 private:
  void serve(unsigned band) {
    std::uint64_t seen = 0;
    for (;;) {
      const Job* job = nullptr;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [&] { return quit || round != seen; });
        if (quit) return;
        seen = round;
        job = current;
      }
      (*job)(band, count());
      std::lock_guard lock(mu);
      if (--pending == 0) finished.notify_one();
    }
  }

  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable finished;
  const Job* current = nullptr;
  std::uint64_t round = 0;
  unsigned pending = 0;
  bool quit = false;
};

}  // namespace platform::x11
