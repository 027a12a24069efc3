#include "engine_state.h"

#include <type_traits>

#include "em_losses.h"
#include "meter.h"

namespace {

// Every static instance of the engine, once: the snapshot's members, the capture and the
// restore all come from this list.
#define ENGINE_STATE(X)              \
  X(emAlgorithmConfig)               \
  X(g_emPhaseCalibration)            \
  X(emMeterConfig)                   \
  X(emPhaseResult)                   \
  X(emPhaseBackground)               \
  X(emMetrologyPing)                 \
  X(emMetrologyPong)                 \
  X(emMetrologyPingArray)            \
  X(emMetrologyPongArray)            \
  X(HAL_ADC_maxFreqCount)            \
  X(HAL_ADC_minFreqCount)            \
  X(phAVSamples)                     \
  X(phAISamples)                     \
  X(V_dc_estimate)                   \
  X(I_dc_estimate)                   \
  X(gADCOffset)                      \
  X(phaseDataReady)                  \
  X(gemResultStatus)                 \
  X(datasendflag)                    \
  X(emLossCounts)

// An instance's type without volatile, so that the snapshot holds plain copies.
template <typename T>
struct Plain {
  using type = std::remove_cv_t<T>;
};
template <typename T, std::size_t N>
struct Plain<T[N]> {
  using type = typename Plain<T>::type[N];
};

// Element by element for arrays (which cannot be assigned), one volatile access per scalar;
// the loss counts (a volatile record) field by field.
void copy(EM_Loss_Counts& to, const volatile EM_Loss_Counts& from) {
  to.handOffSkipped = from.handOffSkipped;
  to.shortIntervals = from.shortIntervals;
  to.adcOverruns = from.adcOverruns;
  to.uartOverruns = from.uartOverruns;
  to.uartFramingErrors = from.uartFramingErrors;
}
void copy(volatile EM_Loss_Counts& to, const EM_Loss_Counts& from) {
  to.handOffSkipped = from.handOffSkipped;
  to.shortIntervals = from.shortIntervals;
  to.adcOverruns = from.adcOverruns;
  to.uartOverruns = from.uartOverruns;
  to.uartFramingErrors = from.uartFramingErrors;
}
template <typename To, typename From>
void copy(To& to, const From& from) {
  if constexpr (std::is_array_v<To>) {
    for (std::size_t k = 0; k < std::extent_v<To>; ++k) copy(to[k], from[k]);
  } else {
    to = from;
  }
}

struct Snapshot {
#define MEMBER(name) Plain<decltype(::name)>::type name;
  ENGINE_STATE(MEMBER)
#undef MEMBER
};

Snapshot capture() {
  Snapshot s{};
#define CAPTURE(name) copy(s.name, ::name);
  ENGINE_STATE(CAPTURE)
#undef CAPTURE
  return s;
}

// Taken during static initialisation of the test program: the engine's instances are all
// constant-initialised, so they hold their load-time values before any code has run.
const Snapshot initial = capture();

}  // namespace

namespace engine_state {

void restore() {
#define RESTORE(name) copy(::name, initial.name);
  ENGINE_STATE(RESTORE)
#undef RESTORE
}

}  // namespace engine_state
