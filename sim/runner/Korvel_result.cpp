// One run's result as data; see Korvel_result.h.
#include "runner/Korvel_result.h"

#include "Korvel_state.h"
#include "runner/Korvel_signals.h"
#include "runner/Korvel_tolerance.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace sim {

void RunRecorder::Band::add(double v) {
    lo = any ? std::min(lo, v) : v;
    hi = any ? std::max(hi, v) : v;
    any = true;
}

// Only the settling state starts over here; peaks, bands, fault counts and times keep accumulating
// across restarts.
void RunRecorder::on_reset(Runner& runner) {
    restarts_ = runner.restarts();
    // A restarted firmware starts its regulation over.
    quiet_from_ns_ = UINT64_MAX;
    // Makes the first running tick after the restart differ from watched_, even with the same
    // bench and stages. That difference is what replaces the UINT64_MAX above with a real settling
    // time.
    watched_.running = false;
}

void RunRecorder::on_tick(Runner& runner) {
    const uint64_t now = runner.now_ns();
    // The first tick has no predecessor and so adds no time. Each later tick credits the whole
    // interval since the previous one to the state seen now.
    const uint64_t dt = first_tick_ ? 0 : now - last_ns_;
    first_tick_ = false;
    last_ns_ = now;

    const int32_t fault = Fault_register;
    // Bits set now that were clear at the last tick: 0101 followed by 0110 leaves 0010. A fault
    // that stays set counts once; it must clear and rise again to count twice.
    const int32_t rose = fault & ~last_fault_;
    last_fault_ = fault;
    if (rose != 0) {
        for (const BitName& b : fault_bits()) {
            if ((rose & b.bit) == 0) {
                continue;
            }
            // The list is in order of first appearance. A fault seen before keeps its first time
            // and only its count grows.
            auto seen = std::find_if(faults_.begin(), faults_.end(),
                                     [&](const FaultSeen& f) { return f.name == b.name; });
            if (seen == faults_.end()) {
                faults_.push_back(FaultSeen{b.name, now, 1});
            } else {
                ++seen->times;
            }
        }
    }

    const auto& out = runner.board().output();
    for (int k = 0; k < 2; ++k) {
        // Peaks and the u2_all_ band take in every tick, including start-up and faults, since they
        // come before the return for unsettled ticks.
        peak_i_out_[k] = std::max(peak_i_out_[k], static_cast<double>(out.stage[k].i_out_a));
        peak_i_prim_[k] = std::max(peak_i_prim_[k], static_cast<double>(out.stage[k].i_prim_a));
    }
    const double u2 = out.u2_v;
    u2_all_.add(u2);

    const int32_t drive = Drive_register;
    const bool running = (Status_register & STAT_RUNNING) != 0;
    // Counted from the drive bit alone, whether or not the running bit is set, so burst time need
    // not be a part of running time.
    if ((drive & DRV_BURST) != 0) {
        burst_ns_ += dt;
    }
    if (running) {
        running_ns_ += dt;
    }

    // Settling: the clock starts again at every change the regulator has to
    // answer, and after the end of a load ramp.
    const glue::Bench& bench = runner.board().bench();
    Watched w;
    w.running = running;
    // Only the two stage bits are kept, so that entering or leaving burst does not restart the
    // settling clock.
    w.stages = drive & (DRV_LLC1 | DRV_LLC2);
    w.u1 = bench.u1_v;
    w.ambient = bench.ambient_c;
    w.load_kind = static_cast<int>(bench.load.kind);
    w.load_value = bench.load.value;
    // The profile is identified by its address and length, not its points. It therefore stays
    // equal while a ramp is being followed, and the ramp's end is allowed for separately below.
    w.profile = bench.load.profile.data();
    w.profile_size = bench.load.profile.size();
    if (!(w == watched_)) {
        watched_ = w;
        quiet_from_ns_ = now + settle_ns_;
        if (!bench.load.profile.empty()) {
            const double end_s = bench.load.profile.back().t_s;
            // Converting a negative double to an unsigned integer is undefined, hence the zero.
            const uint64_t end_ns = end_s > 0 ? static_cast<uint64_t>(end_s * 1e9) : 0;
            // The later of the two limits wins. With a settling time of 20 ms, a ramp set at 100
            // ms that ends at 0.5 s gives max(120, 520) = 520 ms.
            quiet_from_ns_ = std::max(quiet_from_ns_, end_ns + settle_ns_);
        }
    }
    // Everything below sees settled ticks only; a tick exactly at quiet_from_ns_ already counts.
    if (!running || now < quiet_from_ns_) {
        return;
    }
    u2_settled_.add(u2);
    settled_ns_ += dt;
    const double i1 = out.stage[0].i_out_a;
    const double i2 = out.stage[1].i_out_a;
    // Sharing means something only with both stages on and a real load.
    constexpr double SHARE_MIN_A = 1.0;
    // The minimum current also keeps the divisions below away from zero.
    if (w.stages == (DRV_LLC1 | DRV_LLC2) && i1 + i2 > SHARE_MIN_A) {
        shared_ns_ += dt;
        // Weighted by time in seconds, for mean_share_1() to divide by the total. Stages at 6 A
        // and 4 A give a share of 0.6 and an imbalance of 0.2.
        share_sum_ += i1 / (i1 + i2) * static_cast<double>(dt) * 1e-9;
        max_imbalance_ = std::max(max_imbalance_, std::fabs(i1 - i2) / (i1 + i2));
    }
}

// Zero here stands for "no shared time", not for an idle first stage; result_json() checks
// shared_ns() first and writes null in that case.
double RunRecorder::mean_share_1() const {
    return shared_ns_ > 0 ? share_sum_ / (static_cast<double>(shared_ns_) * 1e-9) : 0.0;
}

namespace {

// A small JSON writer: objects and arrays with commas where they belong.
class Json {
  public:
    // item() must run before first_ is set: the comma before the bracket belongs to the parent,
    // while the flag then describes the new, still empty container.
    void open(const char* key, char bracket) {
        item(key);
        text_ += bracket;
        first_ = true;
    }
    // A closed container is one finished item of its parent, so the next sibling needs a comma.
    // That is why a single flag is enough at any depth, without a stack. The caller must pair the
    // brackets.
    void close(char bracket) {
        text_ += bracket;
        first_ = false;
    }
    void number(const char* key, double v) {
        item(key);
        // JSON has no way to write infinity or NaN; null keeps the text parseable.
        if (!std::isfinite(v)) {
            text_ += "null";
            return;
        }
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.10g", v);
        text_ += buf;
    }
    void integer(const char* key, long long v) {
        item(key);
        text_ += std::to_string(v);
    }
    void boolean(const char* key, bool v) {
        item(key);
        text_ += v ? "true" : "false";
    }
    void string(const char* key, const std::string& v) {
        item(key);
        quote(v);
    }
    void null(const char* key) {
        item(key);
        text_ += "null";
    }
    const std::string& text() const { return text_; }

  private:
    // Array elements and the outermost object pass a null key and get only the comma. Two numbers
    // a and b in an object come out as {"a":1,"b":2}.
    void item(const char* key) {
        if (!first_) {
            text_ += ',';
        }
        first_ = false;
        if (key != nullptr) {
            quote(key);
            text_ += ':';
        }
    }
    void quote(const std::string& v) {
        text_ += '"';
        for (const char c : v) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                text_ += '\\';
                text_ += c;
            } else if (u < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", u);
                text_ += buf;
            } else {
                text_ += c;
            }
        }
        text_ += '"';
    }
    std::string text_;
    bool first_ = true;
};

double seconds_of(uint64_t ns) {
    return static_cast<double>(ns) * 1e-9;
}

void plant_values(Json& j, const plant::PlantParams& p) {
    j.open("plant", '{');
    j.string("model", p.model == plant::PlantModel::Switching ? "switching" : "averaged");
    j.open("stage", '[');
    for (const plant::StageParams& s : p.stage) {
        j.open(nullptr, '{');
        j.number("lr_h", s.lr_h);
        // Worked out from the stage's parameters by resonant_capacitance(), unlike its neighbours,
        // which are copied from fields.
        j.number("cr_f", resonant_capacitance(s));
        j.number("lm_h", s.lm_h);
        j.number("fr_hz", s.fr_hz);
        j.number("turns", s.turns);
        j.number("r_out_ohm", s.r_out_ohm);
        j.number("r_sr_ohm", s.r_sr_ohm);
        j.number("diode_vf_v", s.diode_vf_v);
        j.number("r_diode_ohm", s.r_diode_ohm);
        j.number("r_prim_ohm", s.r_prim_ohm);
        j.number("c_sec_f", s.c_sec_f);
        j.number("sense_delay_s", s.sense_delay_s);
        j.number("loss_fixed_w", s.loss_fixed_w);
        j.number("loss_per_khz_w", s.loss_per_khz_w);
        j.close('}');
    }
    j.close(']');
    j.open("thermal", '{');
    j.number("capacity_j_per_k", p.thermal.capacity_j_per_k);
    j.number("r_fan_off_k_per_w", p.thermal.r_fan_off_k_per_w);
    j.number("r_fan_on_k_per_w", p.thermal.r_fan_on_k_per_w);
    j.close('}');
    j.open("thermistor", '{');
    j.number("b_k", p.thermistor.b_k);
    j.number("t_ref_k", p.thermistor.t_ref_k);
    j.number("kelvin_offset", p.thermistor.kelvin_offset);
    j.number("supply_v", p.thermistor.supply_v);
    j.number("full_scale_v", p.thermistor.full_scale_v);
    j.close('}');
    j.number("c_out_f", p.c_out_f);
    j.number("esr_ohm", p.esr_ohm);
    j.number("r_bleed_ohm", p.r_bleed_ohm);
    j.number("r_load_min_ohm", p.r_load_min_ohm);
    j.number("cc_knee_v", p.cc_knee_v);
    j.number("max_substep_s", p.max_substep_s);
    j.number("initial_temp_c", p.initial_temp_c);
    j.number("prim_filter_s", p.prim_filter_s);
    // The sensing choices by their settings' names and values.
    j.integer("i_prim_sense", static_cast<long long>(p.prim_sense));
    j.number("i_out_filter_s", p.i_out_filter_s);
    j.integer("i_out_ripple", p.i_out_ripple ? 1 : 0);
    j.integer("u2_esr_drop", p.u2_esr_drop ? 1 : 0);
    j.integer("light_load_ring", p.light_load_ring ? 1 : 0);
    j.integer("noise_seed", static_cast<long long>(p.noise_seed));
    j.number("adc_noise_lsb", p.adc_noise_lsb);
    j.number("capture_noise_ticks", p.capture_noise_ticks);
    // The electrical channels, by the names of their settings.
    static constexpr struct {
        const char* name;
        plant::AdcChannel ch;
    } SENSED[] = {{"u2", plant::ADC_CH_U2},   {"u1", plant::ADC_CH_U1},
                  {"i12", plant::ADC_CH_I12}, {"i22", plant::ADC_CH_I22},
                  {"i11", plant::ADC_CH_I11}, {"i21", plant::ADC_CH_I21}};
    j.open("sensor", '{');
    // The table fixes both the key and the index into p.sensor, so the output order does not
    // depend on the channels' numbering.
    for (const auto& s : SENSED) {
        j.open(s.name, '{');
        j.number("gain", p.sensor[s.ch].gain);
        j.number("offset", p.sensor[s.ch].offset);
        j.close('}');
    }
    j.close('}');
    j.close('}');
}

// A band without samples becomes null, so that a run that never settled cannot be read as one at 0
// V.
void band(Json& j, const char* key, const RunRecorder::Band& b) {
    if (!b.any) {
        j.null(key);
        return;
    }
    j.open(key, '{');
    j.number("lo_v", b.lo);
    j.number("hi_v", b.hi);
    j.close('}');
}

} // namespace

// `scenario_run` may be null: the run then has no failures and counts as passed unless it was
// interrupted.
std::string result_json(const RunDescription& run, const plant::PlantParams& plant,
                        const ScenarioRun* scenario_run, const RunRecorder& rec) {
    Json j;
    j.open(nullptr, '{');
    j.integer("format", 1);
    j.string("scenario", run.scenario);
    j.open("plant_settings", '[');
    for (const PlantSetting& s : run.from_line) {
        j.open(nullptr, '{');
        j.string("name", s.name);
        j.number("value", s.value);
        j.close('}');
    }
    j.close(']');
    plant_values(j, plant);

    const bool passed = scenario_run == nullptr || scenario_run->passed();
    // An interruption outranks the verdict, even when expectations had already failed.
    j.string("outcome", run.interrupted ? "interrupted" : passed ? "passed" : "failed");
    j.integer("exit_status", run.exit_status);
    j.open("expectations", '{');
    j.integer("total", static_cast<long long>(run.expectations));
    const size_t failed = scenario_run != nullptr ? scenario_run->failures().size() : 0;
    // The min keeps the unsigned subtraction from wrapping: 3 failures against 2 expectations give
    // 0 held, not a huge number.
    j.integer("held",
              static_cast<long long>(run.expectations - std::min(failed, run.expectations)));
    j.integer("failed", static_cast<long long>(failed));
    // A count above zero implies that scenario_run is not null, so it can be dereferenced here.
    if (failed > 0) {
        const ScenarioRun::Failure& f = scenario_run->failures().front();
        j.open("first_failure", '{');
        j.integer("line", f.line);
        j.string("text", f.message);
        j.close('}');
    } else {
        j.null("first_failure");
    }
    j.open("failures", '[');
    if (scenario_run != nullptr) {
        for (const ScenarioRun::Failure& f : scenario_run->failures()) {
            j.open(nullptr, '{');
            j.integer("line", f.line);
            j.string("text", f.message);
            j.close('}');
        }
    }
    j.close(']');
    j.close('}');

    j.open("faults", '[');
    for (const RunRecorder::FaultSeen& f : rec.faults()) {
        j.open(nullptr, '{');
        j.string("bit", f.name);
        j.number("first_s", seconds_of(f.first_ns));
        j.integer("times", f.times);
        j.close('}');
    }
    j.close(']');
    j.integer("restarts", rec.restarts());
    j.open("stages", '[');
    for (int k = 0; k < 2; ++k) {
        j.open(nullptr, '{');
        j.number("peak_i_out_a", rec.peak_i_out(k));
        j.number("peak_i_prim_a", rec.peak_i_prim(k));
        j.close('}');
    }
    j.close(']');
    band(j, "u2_settled", rec.u2_settled());
    band(j, "u2_all", rec.u2_all());
    j.number("settled_s", seconds_of(rec.settled_ns()));
    j.number("settle_after_s", seconds_of(RESULT_SETTLE_NS));
    j.number("running_s", seconds_of(rec.running_ns()));
    j.number("burst_s", seconds_of(rec.burst_ns()));
    j.open("sharing", '{');
    j.number("both_settled_s", seconds_of(rec.shared_ns()));
    if (rec.shared_ns() > 0) {
        j.number("mean_share_1", rec.mean_share_1());
        j.number("max_imbalance", rec.max_imbalance());
    } else {
        j.null("mean_share_1");
        j.null("max_imbalance");
    }
    j.close('}');
    j.number("duration_s", seconds_of(run.duration_ns));
    j.number("simulated_s", seconds_of(run.simulated_ns));
    j.number("cpu_s", run.cpu_s);
    j.number("wall_s", run.wall_s);
    j.close('}');
    return j.text() + "\n";
}

// The text goes to a temporary file beside the target and is renamed over it when complete. Being
// in the same directory, the rename is atomic, and a reader finds either the old contents or the
// new. The process id keeps simulators running at once from sharing a temporary file.
bool write_file_replacing(const std::string& path, const std::string& text, std::string& error) {
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes would loop forever, so it ends the attempt too; it sets no errno,
        // hence EIO. The message is built before the cleanup calls, which may change errno.
        if (n <= 0) {
            error = "cannot write " + path + ": " + std::strerror(n < 0 ? errno : EIO);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        // A write may take only part of the data; the loop goes on with the rest.
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Synced before the rename, so that the final name does not come to stand for data that never
    // reached the disk. Each errno is saved at once because the next call may overwrite it, and
    // the descriptor is closed even when the sync fails.
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced != 0 || closed != 0) {
        error = "cannot write " + path + ": " + std::strerror(synced != 0 ? synced : closed);
        ::unlink(tmp.c_str());
        return false;
    }
    // Until this succeeds, the file at `path` is untouched; every failure leaves the previous
    // result in place.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace sim
