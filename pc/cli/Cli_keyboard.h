// Single keys from the terminal for the interactive commands (watch,
// monitor): the keyboard switched to keys without line editing and echo for
// the command's lifetime, and restored however the command ends.
//
// With `keep_signals` Ctrl-C still raises SIGINT (watch ends through its
// stop flag); without it Ctrl-C arrives as the key 0x03 (monitor passes
// every other key to the converter).
#pragma once

class RawKeyboard {
  public:
    explicit RawKeyboard(bool keep_signals);
    ~RawKeyboard();
    RawKeyboard(const RawKeyboard&) = delete;
    RawKeyboard& operator=(const RawKeyboard&) = delete;

    bool active() const { return active_; }
    // The next key, waiting up to `timeout_ms` for it; -1 when none came,
    // -2 at the end of the input (the terminal hung up).
    static int ReadKey(int timeout_ms);

  private:
    bool active_ = false;
};
