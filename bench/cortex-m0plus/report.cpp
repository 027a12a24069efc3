// The figures of a run.
#include "report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "result_frame.h"

namespace emu {

namespace {

uint64_t percentile(std::vector<uint64_t> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

void minMedianMax(const std::vector<uint64_t>& v, const char* key) {
  const uint64_t lo = v.empty() ? 0 : *std::min_element(v.begin(), v.end());
  const uint64_t hi = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  std::printf("%s_min=%" PRIu64 "\n%s_median=%" PRIu64 "\n%s_max=%" PRIu64 "\n", key, lo, key,
              percentile(v, 0.5), key, hi);
}

template <typename T>
std::vector<uint64_t> widen(const std::vector<T>& v) {
  return {v.begin(), v.end()};
}

void printPcProfile(const char* prefix, const PcProfile& p) {
  for (uint32_t a = 0; a < kFlashSize; a += 2)
    if (p.runs[a / 2] || p.cycles[a / 2])
      std::printf("%s 0x%04x %10" PRIu64 " %10" PRIu64 "\n", prefix, a, p.cycles[a / 2], p.runs[a / 2]);
}

}  // namespace

void printReport(const Machine& m) {
  const Board& b = m.board();
  const uint64_t elapsed = m.now() - b.timerStart();
  const uint64_t busy = m.busyWaitCycles();
  const uint64_t threadRun = m.contextCycles(kThread) - m.startupCycles();
  const uint64_t handlers = m.contextCycles(kUart) + m.contextCycles(kAdc);
  const auto percent = [&](uint64_t cycles) {
    return elapsed ? 100.0 * static_cast<double>(cycles) / static_cast<double>(elapsed) : 0.0;
  };
  std::vector<uint64_t> noFrame, withFrame, withFrameNet;
  for (const auto& iv : m.intervals()) {
    if (iv.frame) {
      withFrame.push_back(iv.cycles);
      withFrameNet.push_back(iv.cycles - iv.busy);
    } else {
      noFrame.push_back(iv.cycles);
    }
  }

  std::printf("stop=%s\n", m.stopReason().c_str());
  for (const auto& [k, v] : m.setupAtTimerStart()) std::printf("setup_%s=0x%08x\n", k.c_str(), v);
  std::printf("fault=%s\n", m.fault().c_str());
  std::printf("bad_accesses=%" PRIu64 "\n", b.badAccesses() + m.nvic().badAccesses());
  std::printf("simulated_seconds=%.3f\n", static_cast<double>(m.now()) / kCpuHz);
  std::printf("startup_cycles=%" PRIu64 "\n", m.startupCycles());
  std::printf("sample_period_cycles=%" PRIu64 "\n", b.samplePeriod());
  std::printf("uart_byte_cycles=%.2f\n", b.byteCycles());
  std::printf("pairs_converted=%zu\n", b.pairsConverted());
  std::printf("adc_irqs=%zu\n", m.adcInterruptCycles().size());
  std::printf("adc_overruns=%" PRIu64 "\n", b.adcOverruns());
  std::printf("rx_overruns=%" PRIu64 "\n", b.rxOverruns());
  std::printf("flash_erases=%" PRIu64 "\nflash_programs=%" PRIu64 "\nflash_stall_cycles=%" PRIu64 "\n", m.flashErases(),
              m.flashPrograms(), m.flashStallCycles());
  std::printf("flash_busy_faults=%" PRIu64 "\n", m.flashBusyFaults());
  minMedianMax(widen(m.adcInterruptCycles()), "adc_irq_cycles");
  std::printf("uart_irqs=%zu\n", m.uartInterruptCycles().size());
  minMedianMax(widen(m.uartInterruptCycles()), "uart_irq_cycles");
  std::printf("intervals=%zu\nintervals_with_frame=%zu\n", m.intervals().size(), withFrame.size());
  minMedianMax(noFrame, "foreground_cycles_no_frame");
  minMedianMax(withFrame, "foreground_cycles_with_frame");
  minMedianMax(withFrameNet, "foreground_cycles_with_frame_excl_busywait");
  std::printf("busywait_cycles=%" PRIu64 "\n", busy);
  std::printf("cpu_load_percent=%.3f\n", percent(threadRun - busy + handlers));
  std::printf("cpu_load_incl_busywait_percent=%.3f\n", percent(threadRun + handlers));
  std::printf("adc_load_percent=%.3f\n", percent(m.contextCycles(kAdc)));
  std::printf("idle_cycles=%" PRIu64 "\n", m.idleCycles());
  std::printf("tx_bytes=%zu\n", b.sent().size());
  // The test output: pulses, the first and last rising edge, the shortest pulse and gap.
  const auto ms = [](uint64_t c) { return c == UINT64_MAX ? 0.0 : static_cast<double>(c) * 1000.0 / kCpuHz; };
  std::printf("test_pulses=%zu\n", b.pulseRises().size());
  if (!b.pulseRises().empty())
    std::printf("test_pulse_first_s=%.4f\ntest_pulse_last_s=%.4f\n", static_cast<double>(b.pulseRises().front()) / kCpuHz,
                static_cast<double>(b.pulseRises().back()) / kCpuHz);
  std::printf("test_pulse_min_high_ms=%.3f\ntest_pulse_min_low_ms=%.3f\n", ms(b.minPulseHigh()), ms(b.minPulseLow()));
  std::printf("resets=%zu\n", m.resets().size());
  for (size_t k = 0; k < m.resets().size(); ++k)
    std::printf("reset_%zu=%.4f:%u\n", k, static_cast<double>(m.resets()[k].at) / kCpuHz, m.resets()[k].cause);
  std::printf("faults_taken=%u\n", m.faultsTaken());
  // The longest time between two bytes sent, from the first on: how long the frames stopped.
  uint64_t gap = 0;
  for (size_t k = 1; k < b.sentAt().size(); ++k) gap = std::max(gap, b.sentAt()[k] - b.sentAt()[k - 1]);
  std::printf("longest_tx_gap_s=%.4f\n", static_cast<double>(gap) / kCpuHz);
  std::printf("frame_size=%u\n", unsigned{result_frame::kSize});
  std::printf("stack_depth_thread=%u\n", m.stackDepth(kThread));
  std::printf("stack_depth_uart=%u\n", m.stackDepth(kUart));
  std::printf("stack_depth_adc=%u\n", m.stackDepth(kAdc));
  std::printf("stack_depth_seen=%u\n", m.deepestStack());
  std::printf("stack_painted=%u\n", m.paintedStack());
  std::printf("stack_nested_bound=%u\n", m.stackDepth(kThread) + 36 + m.stackDepth(kUart) + 36 + m.stackDepth(kAdc));

  if (m.options().profile) {
    const char* names[kContexts] = {"thread", "uart", "adc", "other"};
    const auto& funcs = m.functions();
    for (int c = 0; c < kContexts; ++c) {
      std::vector<std::pair<uint64_t, size_t>> rows;
      for (size_t i = 0; i < funcs.size(); ++i)
        if (m.functionCycles(static_cast<Context>(c), i)) rows.push_back({m.functionCycles(static_cast<Context>(c), i), i});
      std::sort(rows.rbegin(), rows.rend());
      // Per ADC interrupt for the ADC context, per simulated second for the others.
      const double per = c == kAdc ? static_cast<double>(std::max<size_t>(1, m.adcInterruptCycles().size()))
                                   : std::max(1e-9, static_cast<double>(m.now()) / kCpuHz);
      for (size_t k = 0; k < rows.size() && k < 15; ++k)
        std::printf("profile_%s %-60s %12" PRIu64 " cycles %10.1f %s\n", names[c], funcs[rows[k].second]->name.c_str(),
                    rows[k].first, static_cast<double>(rows[k].first) / per,
                    c == kAdc ? "per interrupt (entry and return not included)" : "per second");
    }
  }
  // Per instruction: address, cycles, runs.
  if (m.options().profileIsr) printPcProfile("isr_pc", m.isrProfile());
  if (!m.options().profileFunction.empty()) printPcProfile("pc", m.functionProfile());
  if (m.options().digest) {
    std::printf("isr_digest=%016" PRIx64 "\n", m.digests().interruptState());
    std::printf("result_digest=%016" PRIx64 "\n", m.digests().results());
    std::printf("hand_overs=%" PRIu64 "\n", m.digests().handOvers());
  }
}

}  // namespace emu
