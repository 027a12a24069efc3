// The emulated board: registers, sample timer and ADC, UART line.
#include "emulated_board.h"

#include <algorithm>

#include "result_frame.h"

namespace emu {

Board::Board(std::vector<uint16_t> pairs, int16_t trim, StartBytes startBytes, std::vector<ReceivedRun> received,
             Hooks hooks, BoardInputs pins)
    : pins_(pins),
      pairs_(std::move(pairs)),
      trim_(trim),
      startBytes_(startBytes),
      received_(std::move(received)),
      hooks_(std::move(hooks)) {
  r(EMU_FLASHCTL_BASE, EMU_FLASH_UNPROTECT) = 0xFFFFFFFFu;
}

uint64_t Board::nextEventTime() const {
  uint64_t t = nextAdc_;
  if (nextRx_ < rxEvents_.size()) t = std::min(t, rxEvents_[nextRx_].first);
  // Once the samples are used up the run ends when the core sleeps; the watchdog no longer counts.
  if (wdtRunning_ && !(sourceExhausted() && started_)) t = std::min(t, wdtFedAt_ + wdtPeriod_);
  return t;
}

void Board::systemReset(uint32_t cause) {
  std::fill(regs_.begin(), regs_.end(), 0u);
  r(EMU_FLASHCTL_BASE, EMU_FLASH_UNPROTECT) = 0xFFFFFFFFu;
  timerRunning_ = false;
  nextAdc_ = UINT64_MAX;
  adcPending_ = rxPending_ = oePending_ = false;
  txHung_ = false;
  flashBusyUntil_ = 0;  // a reset ends the command (what it changed stays changed)
  wdtRunning_ = false;
  resetCause_ = cause;
}

void Board::processEvents(uint64_t now) {
  if (wdtRunning_ && now >= wdtFedAt_ + wdtPeriod_ && !(sourceExhausted() && started_)) {
    wdtRunning_ = false;
    hooks_.reset(3);
    return;
  }
  while (timerRunning_ && now >= nextAdc_) {
    const uint32_t adc = EMU_ADC0_BASE, timer = EMU_TIMG14_BASE;
    const bool routed = (r(timer, EMU_TIM_EVMASK) & 1u) && r(timer, EMU_TIM_PUBCHAN) != 0 &&
                        r(adc, EMU_ADC_SUBCHAN) == r(timer, EMU_TIM_PUBCHAN);
    if (routed && r(adc, EMU_ADC_ENC)) {
      if (nextPair_ * 2 + 1 >= pairs_.size()) {
        nextAdc_ = UINT64_MAX;  // source exhausted: no further trigger
        break;
      }
      r(adc, EMU_ADC_MEMRES0) = pairs_[2 * nextPair_] & 0xFFFu;
      r(adc, EMU_ADC_MEMRES1) = pairs_[2 * nextPair_ + 1] & 0xFFFu;
      ++nextPair_;
      if (r(adc, EMU_ADC_IMASK) & EMU_ADC_IMASK_MEM1) {
        if (adcPending_) {
          ++adcOverruns_;
          if (r(adc, EMU_ADC_IMASK) & EMU_ADC_IMASK_OVF) adcOverflow_ = true;
        }
        adcPending_ = true;
        hooks_.raise(kAdcLine);
      }
    }
    nextAdc_ += period_;
  }
  while (nextRx_ < rxEvents_.size() && now >= rxEvents_[nextRx_].first) {
    const uint8_t byte = rxEvents_[nextRx_].second;
    ++nextRx_;
    const uint32_t ctl = r(EMU_UART0_BASE, EMU_UART_CTL);
    if ((ctl & EMU_UART_CTL_EN) && (ctl & EMU_UART_CTL_RXE)) {
      if (rxPending_) {
        ++rxOverruns_;  // the byte before was not read in time
        if (r(EMU_UART0_BASE, EMU_UART_IMASK) & EMU_UART_IMASK_OE) oePending_ = true;
      }
      rxByte_ = byte;
      if (r(EMU_UART0_BASE, EMU_UART_IMASK) & EMU_UART_IMASK_RX) {
        rxPending_ = true;
        hooks_.raise(kUartLine);
      }
    }
  }
}

uint32_t Board::read(uint32_t off, unsigned size, uint64_t now) {
  if (size != 4 || (off & 3u)) {
    ++badAccesses_;
    return 0;
  }
  const uint32_t addr = EMU_REGION_BASE + off;
  if (addr == EMU_FLASHCTL_BASE + EMU_FLASH_STATCMD && flashBusyUntil_ != 0 && now >= flashBusyUntil_) {
    r(EMU_FLASHCTL_BASE, EMU_FLASH_STATCMD) = flashStatus_;
    flashBusyUntil_ = 0;
  }
  if (addr == EMU_ADC0_BASE + EMU_ADC_IIDX) {
    // The overflow first (the lower index); the line stays raised while memory 1 waits.
    if (adcOverflow_) {
      adcOverflow_ = false;
      if (adcPending_) hooks_.raise(kAdcLine);
      return EMU_ADC_IIDX_OVF;
    }
    const uint32_t v = adcPending_ ? EMU_ADC_IIDX_MEM1 : 0u;
    adcPending_ = false;
    return v;
  }
  if (addr == EMU_UART0_BASE + EMU_UART_IIDX) {
    if (oePending_) {
      oePending_ = false;
      if (rxPending_) hooks_.raise(kUartLine);  // the byte is still to be read
      return EMU_UART_IIDX_OE;
    }
    const uint32_t v = rxPending_ ? EMU_UART_IIDX_RX : 0u;
    rxPending_ = false;
    return v;
  }
  if (addr == EMU_UART0_BASE + EMU_UART_RXDATA) return rxByte_;
  if (addr == EMU_UART0_BASE + EMU_UART_STAT) return transmitterBusy(now) ? EMU_UART_STAT_TXBUSY : 0u;
  if (addr == EMU_SYSCTL_BASE + EMU_SYSCTL_ADCTRIM) return static_cast<uint16_t>(trim_);
  if (addr == EMU_SYSCTL_BASE + EMU_SYSCTL_RSTCAUSE) {
    const uint32_t v = resetCause_;
    resetCause_ = 0;
    return v;
  }
  if (addr == EMU_SYSCTL_BASE + EMU_SYSCTL_SUPPLY) return pins_.supplyLow ? EMU_SYSCTL_SUPPLY_LOW : 0u;
  if (addr == EMU_GPIOA_BASE + EMU_GPIO_DIN) {
    // Inputs with their pull-up read high, but the write-enable pin (12) while a jumper holds it low.
    uint32_t levels = 0;
    for (uint32_t pin = 0; pin < 32; ++pin) {
      const uint32_t pincm = r(EMU_IOMUX_BASE, EMU_IOMUX_PINCM0 + 4u * pin);
      if ((pincm & EMU_IOMUX_INENA) && (pincm & EMU_IOMUX_PULLUP)) levels |= 1u << pin;
    }
    if (pins_.writeProtected) levels &= ~(1u << 12);
    return levels;
  }
  return regs_[off / 4];
}

void Board::write(uint32_t off, unsigned size, uint32_t value, uint64_t now) {
  if (size != 4 || (off & 3u)) {
    ++badAccesses_;
    return;
  }
  const uint32_t addr = EMU_REGION_BASE + off;
  const uint32_t base = addr & ~(EMU_BLOCK_SIZE - 1u);
  if (addr - base == EMU_RESET && base != EMU_IOMUX_BASE && base != EMU_IOMUX_BASE + 0x100u) {
    if (value & 1u)
      std::fill(regs_.begin() + (base - EMU_REGION_BASE) / 4,
                regs_.begin() + (base - EMU_REGION_BASE + EMU_BLOCK_SIZE) / 4, 0u);
    return;
  }
  if (addr == EMU_UART0_BASE + EMU_UART_TXDATA) {
    const uint32_t ctl = r(EMU_UART0_BASE, EMU_UART_CTL);
    if (!(ctl & EMU_UART_CTL_EN) || !(ctl & EMU_UART_CTL_TXE))
      return hooks_.fail("byte written to a disabled transmitter");
    if (transmitterBusy(now)) return hooks_.fail("transmit register overwritten");
    if (pins_.txHangAt >= 0 && !txHangDone_ && started_ &&
        static_cast<double>(now) >= static_cast<double>(timerStart_) + pins_.txHangAt * kCpuHz) {
      txHung_ = txHangDone_ = true;  // this byte and every later one stay in the transmitter, once
      return;
    }
    const uint32_t ibrd = r(EMU_UART0_BASE, EMU_UART_IBRD);
    const uint32_t fbrd = r(EMU_UART0_BASE, EMU_UART_FBRD);
    const uint32_t ovs = r(EMU_UART0_BASE, EMU_UART_OVS) == 0 ? 16u : 8u;
    byteCycles_ = 10.0 * ovs * (ibrd + fbrd / 64.0);
    txFreeAt_ = static_cast<double>(now) + byteCycles_;
    tx_.push_back(static_cast<uint8_t>(value));
    txAt_.push_back(now);
    return;
  }
  if (addr == EMU_GPIOA_BASE + EMU_GPIO_DOUT) {
    // The test output (pin 11): each rising edge's time, the shortest pulse and gap.
    constexpr uint32_t kTestOutput = 1u << 11;
    const bool was = (regs_[off / 4] & kTestOutput) != 0, high = (value & kTestOutput) != 0;
    regs_[off / 4] = value;
    if (was == high) return;
    if (high) {
      if (!pulseRise_.empty()) minPulseLow_ = std::min(minPulseLow_, now - pulseFall_);
      pulseRise_.push_back(now);
    } else if (!pulseRise_.empty()) {
      minPulseHigh_ = std::min(minPulseHigh_, now - pulseRise_.back());
      pulseFall_ = now;
    }
    return;
  }
  if (addr == EMU_FLASHCTL_BASE + EMU_FLASH_CLRSTAT) {
    if (value & 1u) r(EMU_FLASHCTL_BASE, EMU_FLASH_STATCMD) = 0;
    return;
  }
  if (addr == EMU_FLASHCTL_BASE + EMU_FLASH_STATCMD) return;  // read only
  if (addr == EMU_FLASHCTL_BASE + EMU_FLASH_CMDEXEC) {
    if (!(value & 1u) || pins_.flashHang) return;  // a hung controller never ends the command
    const uint32_t f = EMU_FLASHCTL_BASE;
    const bool passed = hooks_.flash(r(f, EMU_FLASH_CMDTYPE), r(f, EMU_FLASH_CMDADDR), r(f, EMU_FLASH_CMDDATA),
                                     r(f, EMU_FLASH_UNPROTECT));
    const uint32_t status = EMU_FLASH_STATCMD_DONE | (passed ? EMU_FLASH_STATCMD_PASSED : 0u);
    r(f, EMU_FLASH_UNPROTECT) = 0xFFFFFFFFu;  // protected again after each command
    if (pins_.flashBusyFaults) {
      // STATCMD reads 0 until the command's time has passed.
      flashBusyUntil_ = now + (r(f, EMU_FLASH_CMDTYPE) == EMU_FLASH_CMDTYPE_ERASE ? EMU_FLASH_ERASE_CYCLES
                                                                                 : EMU_FLASH_PROGRAM_CYCLES);
      flashStatus_ = status;
      r(f, EMU_FLASH_STATCMD) = 0;
    } else {
      r(f, EMU_FLASH_STATCMD) = status;
    }
    return;
  }
  if (addr == EMU_WWDT0_BASE + EMU_WWDT_CTL) {
    if (wdtRunning_ || !(value & EMU_WWDT_CTL_RUN)) return;  // nothing changes a running watchdog
    regs_[off / 4] = value;
    const uint32_t divider = ((value >> 4) & 7u) + 1u, code = (value >> 8) & 7u;
    const uint32_t bits = code == 3 ? 12 : code == 4 ? 15 : code == 5 ? 18 : 15;
    wdtPeriod_ = (uint64_t{1} << bits) * divider * kCpuHz / EMU_WWDT_CLOCK_HZ;
    wdtFedAt_ = now;
    wdtRunning_ = true;
    return;
  }
  if (addr == EMU_WWDT0_BASE + EMU_WWDT_RESTART) {
    if (value == EMU_WWDT_RESTART_KEY) wdtFedAt_ = now;
    return;
  }
  regs_[off / 4] = value;
  if (addr == EMU_TIMG14_BASE + EMU_TIM_CTL && (value & EMU_TIM_CTL_EN) && !timerRunning_) {
    if (!(value & EMU_TIM_CTL_CLKEN)) return hooks_.fail("timer started without its clock");
    startTimer(now);
  }
}

void Board::startTimer(uint64_t now) {
  timerRunning_ = true;
  if (started_) {
    // After a reset: the mains went on meanwhile, so the pairs of the time the timer was
    // stopped are gone; the PC's bytes keep the times they were given.
    period_ = uint64_t{r(EMU_TIMG14_BASE, EMU_TIM_LOAD)} + 1u;
    nextPair_ = std::max<size_t>(nextPair_, static_cast<size_t>((now - timerStart_) / period_));
    nextAdc_ = now + period_;
    return;
  }
  started_ = true;
  timerStart_ = now;
  period_ = uint64_t{r(EMU_TIMG14_BASE, EMU_TIM_LOAD)} + 1u;
  nextAdc_ = timerStart_ + period_;
  const uint8_t startByte = result_frame::kStartByte;
  if (startBytes_.firstAtSeconds >= 0)
    rxEvents_.push_back({timerStart_ + static_cast<uint64_t>(startBytes_.firstAtSeconds * kCpuHz) + 1000u, startByte});
  if (startBytes_.everyMs > 0) {
    const uint64_t step = static_cast<uint64_t>(startBytes_.everyMs * kCpuHz / 1000.0);
    const uint64_t end = timerStart_ + period_ * (pairCount() + 1);
    for (uint64_t t = timerStart_ + step; t < end; t += step) rxEvents_.push_back({t, startByte});
  }
  // A run's bytes one character time apart, at the bit rate the firmware has set.
  const uint32_t u = EMU_UART0_BASE;
  const double charCycles = 10.0 * 16.0 * (r(u, EMU_UART_IBRD) + r(u, EMU_UART_FBRD) / 64.0);
  for (const ReceivedRun& run : received_) {
    const double first = static_cast<double>(timerStart_) + run.atSeconds * kCpuHz + 1000.0;
    for (std::size_t k = 0; k < run.bytes.size(); ++k) {
      rxEvents_.push_back({static_cast<uint64_t>(first + static_cast<double>(k) * charCycles), run.bytes[k]});
    }
  }
  std::stable_sort(rxEvents_.begin(), rxEvents_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  hooks_.timerStarted();
}

std::vector<std::pair<std::string, uint32_t>> Board::setup() const {
  const uint32_t u = EMU_UART0_BASE, a = EMU_ADC0_BASE, t = EMU_TIMG14_BASE;
  const double divisor = 16.0 * (r(u, EMU_UART_IBRD) + r(u, EMU_UART_FBRD) / 64.0);
  return {
      {"timer_load", r(t, EMU_TIM_LOAD)},
      {"timer_mode", r(t, EMU_TIM_MODE)},
      {"timer_pubchan", r(t, EMU_TIM_PUBCHAN)},
      {"adc_subchan", r(a, EMU_ADC_SUBCHAN)},
      {"adc_seq", r(a, EMU_ADC_SEQ)},
      {"adc_memctl0", r(a, EMU_ADC_MEMCTL0)},
      {"adc_memctl1", r(a, EMU_ADC_MEMCTL0 + 4)},
      {"adc_scomp0", r(a, EMU_ADC_SCOMP0)},
      {"adc_scomp1", r(a, EMU_ADC_SCOMP1)},
      {"adc_imask", r(a, EMU_ADC_IMASK)},
      {"adc_enc", r(a, EMU_ADC_ENC)},
      {"uart_ctl", r(u, EMU_UART_CTL)},
      {"uart_imask", r(u, EMU_UART_IMASK)},
      {"uart_bit_rate", divisor > 0 ? static_cast<uint32_t>(kCpuHz / divisor) : 0u},
      {"gpioa_doe", r(EMU_GPIOA_BASE, EMU_GPIO_DOE)},
      {"gpioa_dout", r(EMU_GPIOA_BASE, EMU_GPIO_DOUT)},
      {"vref_ctl", r(EMU_VREF_BASE, EMU_VREF_CTL)},
  };
}

}  // namespace emu
