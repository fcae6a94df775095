// Doubles for the polling cycle's two collaborators: a link whose answers a
// test scripts, and a view that records which display routine ran when.
#pragma once

#include "Korvel_GUI_poll.h"
#include "Korvel_protocol.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

struct FakeLink : Transactions {
    struct Call {
        bool write;
        uint8_t code_or_type;
        int w1, w2, w3;
    };
    std::vector<Call> calls;
    // Replies by read code; a code not in the map fails.
    std::map<uint8_t, std::vector<int>> replies;
    // When set, decides each call's outcome (after the map for reads).
    std::function<bool(const Call&)> answer;
    bool silent = false; // nothing answers

    bool ReadValues(uint8_t code, int values[3]) override {
        calls.push_back({false, code, 0, 0, 0});
        if (silent) {
            return false;
        }
        const auto it = replies.find(code);
        if (it == replies.end() || (answer && !answer(calls.back()))) {
            return false;
        }
        for (int i = 0; i < 3; ++i) {
            values[i] = it->second[static_cast<size_t>(i)];
        }
        return true;
    }
    bool SendCommand(uint8_t type, int w1, int w2, int w3) override {
        calls.push_back({true, type, w1, w2, w3});
        return !silent && (!answer || answer(calls.back()));
    }
    // A converter that answers every read.
    void answerAll() {
        replies[SC_GET_STATUS] = {0x4672, 0, 0};
        replies[SC_GET_VOLTAGES] = {4001, 5398, 0};
        replies[SC_GET_STAGE1] = {420, 0, 41};
        replies[SC_GET_STAGE2] = {1500, 0, 65531};
        replies[SC_GET_SETPOINTS] = {5400, 6200, 1};
        replies[SC_GET_FUSES] = {0, 900, 5000};
        replies[SC_GET_SERIAL] = {0, 123, 107};
        replies[SC_GET_DEADTIME] = {1200, 62, 65516};
    }
    // The codes read and frame types written, in order; 0 for a tick without
    // a transaction is not recorded (the cycle reports it in TickResult).
    std::vector<int> sequence() const {
        std::vector<int> v;
        for (const Call& c : calls) {
            v.push_back(c.write ? -c.code_or_type : c.code_or_type);
        }
        return v;
    }
};

struct RecordingView : DisplayView {
    std::string log;
    void ShowOnline() override { log += "on "; }
    void ShowOffline() override { log += "off "; }
    void ShowRequired() override { log += "req "; }
    void ShowValues() override { log += "val "; }
};
