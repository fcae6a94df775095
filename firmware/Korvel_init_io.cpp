// Set-up of the plain port outputs, the converter and the serial channel.
#include "Korvel_init.h"

#include "hw/Korvel_hw.h"
#include "hw/Korvel_mcu_regs.h"

namespace {

// Port 2: spare output, tick timing output, status LED. Port 1: fault output,
// transmit pin. Port 0: receive pin.
constexpr uint32_t kSparePin = 8u;
constexpr uint32_t kTickPin = 9u;
constexpr uint32_t kLedPin = 7u;
constexpr uint32_t kFaultPin = 8u;
constexpr uint32_t kTxPin = 15u;
constexpr uint32_t kRxPin = 5u;

// Driver on first, then the level: the pin drives low from then on.
void output_low(PortRegs& port, uint32_t pin) {
    port.output |= REG_BIT(pin);
    Reg_Write(port.set_reset, PORT_RESET(pin));
}

// Channels of a group converted by the background sweep, and their result slots.
struct SlotOf {
    uint32_t channel;
    uint32_t slot;
};

void wait_calibrated(AdcGroupRegs& g) {
    while ((Reg_Read(g.status) & ADC_CALIBRATED) == 0u) {
    }
}

} // namespace

void Init_Ports() {
    output_low(PORT[2], kSparePin);
    output_low(PORT[2], kTickPin);
    output_low(PORT[1], kFaultPin);
    output_low(PORT[2], kLedPin);
    for (PortRegs& p : PORT) {
        p.hw_select = 0u;
    }
}

void Init_ADC() {
    Reg_Write(SYSCTL.clock_on, UNIT_ADC);
    Reg_Write(SYSCTL.reset_assert, UNIT_ADC);
    Reg_Write(SYSCTL.reset_release, UNIT_ADC);

    // The converter cannot be set up before it reports itself enabled. The
    // wait has no limit: without a converter there is nothing to control with.
    ADC_UNIT.module_enable = 1u;
    while ((Reg_Read(ADC_UNIT.module_status) & ADC_MODULE_READY) == 0u) {
    }

    ADC_UNIT.analog_clock_div = 1u;
    ADC_UNIT.calibrate = 1u;

    // Group 0's queue: I21 (channel 7) on every compare-2-up event of stage 2's main timer.
    AdcGroupRegs& g0 = ADC_UNIT.group[0];
    g0.priority_channels = REG_BIT(7);
    g0.queue_channel = 7u;
    g0.queue_flags = ADC_QUEUE_VALID | ADC_QUEUE_REFILL | ADC_QUEUE_EXT_TRIGGER;
    g0.queue_trigger = ADC_TRIG_STAGE2_CMP2;
    g0.queue_trigger_edge = EV_RISING;

    // Background sweep: U2, I12, I22, U1 in group 0, T1, T2 in group 1;
    // rescanning by itself and restarted by every load event.
    ADC_UNIT.sweep_channels[0] = REG_BIT(0) | REG_BIT(3) | REG_BIT(4) | REG_BIT(5);
    ADC_UNIT.sweep_channels[1] = REG_BIT(0) | REG_BIT(1);
    ADC_UNIT.sweep_flags = ADC_SWEEP_AUTOSCAN | ADC_SWEEP_LOAD_EVENT;

    const SlotOf slots0[] = {{0u, 0u}, {3u, 1u}, {4u, 2u}, {5u, 3u}, {7u, 5u}};
    for (const SlotOf& s : slots0) {
        g0.channel_slot[s.channel] = s.slot;
    }
    g0.filter_slots = 0x3Fu; // slots 0 to 5

    g0.queue_priority = ADC_PRIORITY_HIGHEST;
    g0.arbitration_slots = ADC_ARB_QUEUE | ADC_ARB_SECOND | ADC_ARB_BACKGROUND;
    g0.permanent = 1u;
    wait_calibrated(g0);

    // Group 1's queue: I11 (channel 6) on stage 1's compare-2-up event.
    AdcGroupRegs& g1 = ADC_UNIT.group[1];
    g1.queue_channel = 6u;
    g1.queue_flags = ADC_QUEUE_VALID | ADC_QUEUE_REFILL | ADC_QUEUE_EXT_TRIGGER;
    g1.queue_trigger = ADC_TRIG_STAGE1_CMP2;
    g1.queue_trigger_edge = EV_RISING;
    const SlotOf slots1[] = {{0u, 0u}, {1u, 1u}, {6u, 2u}};
    for (const SlotOf& s : slots1) {
        g1.channel_slot[s.channel] = s.slot;
    }
    g1.filter_slots = REG_BIT(0) | REG_BIT(1); // I11 keeps plain results
    g1.queue_priority = ADC_PRIORITY_HIGHEST;
    g1.arbitration_slots = ADC_ARB_QUEUE | ADC_ARB_SECOND | ADC_ARB_BACKGROUND;
    g1.permanent = 1u;
    wait_calibrated(g1);

    Hw_StartAdcSweep();
}

void Init_SCI() {
    Reg_Write(SYSCTL.clock_on, UNIT_SERIAL);
    Reg_Write(SYSCTL.reset_release, UNIT_SERIAL);
    SERIAL_CH.enable = 1u;

    // 8 data bits, LSB first, line idle high; set up while the channel is off.
    SERIAL_CH.mode = SERIAL_MODE_OFF;
    SERIAL_CH.word_length = 8u;
    SERIAL_CH.frame_length = 8u;
    SERIAL_CH.lsb_first = 1u;
    SERIAL_CH.passive_high = 1u;
    SERIAL_CH.mode = SERIAL_MODE_ASYNC;
    SERIAL_CH.irq_enable = SERIAL_IRQ_RX | SERIAL_IRQ_TX_SHIFT;
    SERIAL_CH.stop_bits = 1u;
    SERIAL_CH.parity = 0u;
    SERIAL_CH.samples = 3u; // majority of three samples around quantum 8
    SERIAL_CH.sample_point = 8u;
    SERIAL_CH.idle_detect = 1u;
    SERIAL_CH.rx_line = 0u;
    SERIAL_CH.tx_line = 1u;

    Reg_Write(SERIAL_CH.flag_clear, SERIAL_FLAGS_ALL);
    SERIAL_CH.tx_idle = 1u;
    SERIAL_CH.rx_input = SERIAL_RX_INPUT_P0_5;
    // 120 MHz x 21 / 1024 / 16 / 16 quanta = 9613 baud, 0.14 % above 9600.
    SERIAL_CH.frac_mode = 1u;
    SERIAL_CH.frac_step = 21u;
    SERIAL_CH.prediv = 16u - 1u;
    SERIAL_CH.quanta = 16u - 1u;
    // Each byte is moved by an interrupt, so no hardware buffers.
    SERIAL_CH.tx_single_shot = 1u;
    SERIAL_CH.fifo = 0u;

    // Priority bytes as the core keeps them (six implemented bits: levels 30
    // and 29); the transmit interrupt is the more urgent of the two.
    Hw_IrqSetPriority(IRQ_SERIAL_RX, 0x78u);
    Hw_IrqEnable(IRQ_SERIAL_RX);
    Hw_IrqSetPriority(IRQ_SERIAL_TX, 0x74u);
    Hw_IrqEnable(IRQ_SERIAL_TX);

    PORT[1].output |= REG_BIT(kTxPin);
    PORT[1].peripheral |= REG_BIT(kTxPin);
    PORT[0].output &= ~REG_BIT(kRxPin);
    PORT[0].peripheral &= ~REG_BIT(kRxPin);
}
