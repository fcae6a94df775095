// A converter stand-in on a pseudo-terminal whose answers a test scripts:
// for each request it may wait, then send any bytes (a whole frame, part of
// one, nothing). The client under test opens the far end as its serial port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedPeer {
  public:
    struct Answer {
        int delay_ms = 0;
        std::vector<uint8_t> bytes; // empty: stay silent
    };

    ScriptedPeer();
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    bool ok() const { return master_ >= 0; }
    const std::string& path() const { return path_; }

    // The answer to the next request; requests beyond the script get silence.
    void script(std::vector<Answer> answers);
    // Every 8-byte request received so far.
    std::vector<std::vector<uint8_t>> requests();

  private:
    void run();

    int master_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Answer> answers_;
    size_t next_ = 0;
    std::vector<std::vector<uint8_t>> requests_;
    std::thread thread_;
};
