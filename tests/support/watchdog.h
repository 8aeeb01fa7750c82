// Ends the test program when what it watches has not come back in time: a
// hang shows as a failure that says what hung, not as a run that never ends
// (threads that wait on each other cannot be called back).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace velmora::testing {

class Watchdog {
public:
    Watchdog(std::chrono::seconds within, std::string what)
        : what_(std::move(what)), thread_([this, within] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (done_.wait_for(lock, within, [this] { return finished_; })) return;
              std::fprintf(stderr, "[  FAILED  ] hung for %lld s: %s\n",
                           static_cast<long long>(within.count()), what_.c_str());
              std::fflush(stderr);
              std::_Exit(1);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

} // namespace velmora::testing
