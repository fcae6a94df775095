// The simulator's terminal when a person sits at it: the live status (the
// converter's line and the bench's line) kept at the bottom, and below it a
// prompt where commands are typed (docs/simulator.md, "Driven live").
// Commands and their replies scroll above the status, so the status never
// moves.
//
// The terminal's own line editing is switched off (its echo would be
// overwritten by every redraw); this class echoes and edits the line itself
// and restores the terminal's settings when it ends. Ctrl-C still reaches the
// program as SIGINT.
#pragma once

#include <string>
#include <termios.h>
#include <vector>

class Console {
  public:
    Console() = default;
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Takes the terminal on standard input (and draws on standard error);
    // false when standard input is not a terminal.
    bool start();
    // Draws the block a last time, moves below it and gives the terminal back.
    void stop();
    bool active() const { return active_; }
    int fd() const { return 0; }

    // Takes what was typed; complete lines are appended to `lines`.
    void read(std::vector<std::string>& lines);
    // Redraws the status block with the prompt and the line being typed.
    void draw(const std::string& status, const std::string& bench);
    // A line that scrolls up above the status block.
    void print_above(const std::string& text);

  private:
    void block();
    std::string fit(const std::string& s) const;

    bool active_ = false;
    bool drawn_ = false;
    termios saved_{};
    std::string typed_;
    std::string status_, bench_;
    int escape_ = 0; // inside an escape sequence (cursor keys): its state
};
