// ADC0_IRQHandler for the Cortex-M0+ on the emulated board, in Thumb assembly.
//
// Computes exactly what the engine's C++ handler (firmware/metrology/adc_isr.cpp with
// em_sample.h) computes, bit for bit, with the same stores to the same variables; the
// C++ handler stays the reference and is what every other build uses. The reason for this
// version is the cycle budget of the interrupt: compiled C++ needs about 590 cycles per
// pair (entry and return included) under the Cortex-M0+ timings, this one about 325 (it
// keeps the 64-bit sums in register pairs instead of spilling them, forms the Q30 product
// of the all-pass from three partial products, and reads the ADC registers directly
// instead of calling the driver operations). The checks that the two agree are the
// cortex_m0plus tests isr_matches_engine (this image against the one with the C++ handler)
// and frames_match_sim (frames against acfront-sim).
//
// Registers after the DC filters: r1 current i, r2 voltage v (both DC-free, _iq23), r6 the
// background record, r7 the accumulating metrology record; r0, r3-r5 are scratch, r12 and
// lr hold a value across a step where eight low registers are not enough (lr is free once
// the EXC_RETURN value has been pushed).
#include "adc_isr_layout.h"
#include "emuboard.h"

  .syntax unified
  .cpu cortex-m0plus
  .thumb

// x <- x - (DC estimate after the update), state at `state`: s = s + (x - (s >> 16)) x 4,
// all 64-bit modulo 2^64, the estimate taken as the low word of s >> 16.
  .macro dc_filter x, state
  ldr   r7, =\state
  ldm   r7!, {r4, r5}          // s: low, high word
  lsrs  r6, r4, #16
  lsls  r0, r5, #16
  orrs  r6, r0                 // e = low word of s >> 16
  subs  r6, \x, r6             // d = x - e
  lsls  r0, r6, #2
  asrs  r6, r6, #30            // (64-bit) d x 4: low, high word
  adds  r4, r4, r0
  adcs  r5, r5, r6
  subs  r7, #8
  stm   r7!, {r4, r5}
  lsrs  r4, r4, #16
  lsls  r5, r5, #16
  orrs  r4, r5                 // new estimate
  subs  \x, \x, r4
  .endm

// The 64-bit sum at r7 += r0 (low), r4 (high), modulo 2^64; r7 then points at the next
// sum (the four lie one after the other).
  .macro accumulate
  ldm   r7!, {r3, r5}
  adds  r3, r3, r0
  adcs  r5, r5, r4
  subs  r7, #8
  stm   r7!, {r3, r5}
  .endm

// Sum at r7 += x x x, the product built as the engine builds it from 16-bit halves:
// high word hi x hi, middle 2 lo hi (modulo 2^32, sign-extended and shifted by 16), low
// word lo x lo.
  .macro square_acc x
  uxth  r0, \x                 // lo
  asrs  r4, \x, #16            // hi
  movs  r3, r0
  muls  r3, r4, r3
  lsls  r3, r3, #1             // middle
  muls  r0, r0, r0             // lo x lo
  muls  r4, r4, r4             // hi x hi
  lsls  r5, r3, #16
  asrs  r3, r3, #16
  adds  r0, r0, r5
  adcs  r4, r4, r3
  accumulate
  .endm

// Sum at r7 += a x b, same construction (middle = aLo bHi + aHi bLo modulo 2^32).
// a and b must not be r0, r3, r4, r5.
  .macro product_acc a, b
  uxth  r0, \a                 // aLo
  asrs  r3, \b, #16            // bHi
  muls  r3, r0, r3
  asrs  r4, \a, #16            // aHi
  uxth  r5, \b                 // bLo
  muls  r5, r4, r5
  adds  r3, r3, r5             // middle
  uxth  r5, \b
  muls  r0, r5, r0             // aLo x bLo
  asrs  r5, \b, #16
  muls  r4, r5, r4             // aHi x bHi
  lsls  r5, r3, #16
  asrs  r3, r3, #16
  adds  r0, r0, r5
  adcs  r4, r4, r3
  accumulate
  .endm

  .section .text.ADC0_IRQHandler, "ax", %progbits
  // Not a pair: placed in front so that the conditional branch reaches it.
  .thumb_func
.Lnot_ours:
  bx    lr

  .global ADC0_IRQHandler
  .type ADC0_IRQHandler, %function
  .thumb_func
ADC0_IRQHandler:
  // Reading the index acknowledges it; anything but "memory 1 loaded" is ignored.
  ldr   r3, =EMU_ADC0_BASE
  ldr   r0, [r3, #EMU_ADC_IIDX]
  uxtb  r0, r0
  cmp   r0, #EMU_ADC_IIDX_MEM1
  bne   .Lnot_ours
  push  {r4-r7, lr}

  // Raw results (16-bit contents, taken as int16) + offset - 2048, times 4096.
  ldr   r1, [r3, #EMU_ADC_MEMRES0]
  ldr   r2, [r3, #EMU_ADC_MEMRES1]
  sxth  r1, r1
  sxth  r2, r2
  ldr   r0, =gADCOffset
  ldrh  r0, [r0]
  sxth  r0, r0
  ldr   r3, =2048
  subs  r0, r0, r3
  adds  r1, r1, r0
  adds  r2, r2, r0
  lsls  r1, r1, #12            // i
  lsls  r2, r2, #12            // v

  dc_filter r1, I_dc_estimate
  dc_filter r2, V_dc_estimate

  // Into the rings at the write positions, which advance modulo 4; the phase's sample
  // pointers point at the new entries.
  ldr   r3, =phAWriteIIdx
  ldrb  r4, [r3]
  ldr   r5, =phAISamples
  lsls  r0, r4, #2
  adds  r5, r5, r0             // current entry
  str   r1, [r5]
  adds  r4, #1
  movs  r0, #3
  ands  r4, r0
  strb  r4, [r3]
  ldr   r3, =phAWriteVIdx
  ldrb  r4, [r3]
  ldr   r6, =phAVSamples
  lsls  r7, r4, #2
  adds  r6, r6, r7             // voltage entry
  str   r2, [r6]
  adds  r4, #1
  ands  r4, r0
  strb  r4, [r3]
  ldr   r3, =gEmSWConfig
  ldr   r3, [r3, #EMO_CFG_METER]
  ldr   r3, [r3, #EMO_METER_PHASE_CONFIG]
  stm   r3!, {r5, r6}          // currentSamplePtr, voltageSamplePtr

  ldr   r3, =gEmSWResult
  ldr   r7, [r3, #EMO_RES_PING]
  ldr   r7, [r7]               // accumulating record (ping slot, phase 0)
  ldr   r6, [r3, #EMO_RES_BG]  // background record, phase 0

  // All-pass on 16-bit voltages: vCorrected = int16(G x (voltage - prevV90) / 2^30 +
  // voltage2). Only the low 16 bits of the Q30 product reach the result, i.e. bits 30..45
  // of the exact product G x f. With f = fHi 2^16 + fLo (fLo unsigned) and G = gHi 2^16 +
  // gLo: G f = gLo fLo + (gHi fLo + G fHi) 2^16, where the bracket is needed modulo 2^30
  // only, so its 32-bit wrap-around does not matter.
  // The all-pass, the zero crossings and the four sums touch separate fields, so they are
  // done in the order that needs the fewest registers: the all-pass output, the crossings
  // (the last to read the background record), then the sums.
  ldr   r3, [r6, #EMO_BG_PREV_V]
  asrs  r3, r3, #12
  sxth  r3, r3
  mov   r12, r3                // voltage2 (previous voltage / 4096)
  asrs  r3, r2, #12
  sxth  r3, r3                 // voltage
  ldrh  r4, [r6, #EMO_BG_PREV_V90]
  sxth  r4, r4
  subs  r3, r3, r4             // f = fbDelta
  ldr   r4, [r7, #EMO_REACT_POW_G]
  uxth  r0, r4                 // gLo
  asrs  r5, r3, #16            // fHi
  muls  r5, r4, r5             // G x fHi
  asrs  r4, r4, #16            // gHi
  uxth  r3, r3                 // fLo
  muls  r4, r3, r4             // gHi x fLo
  adds  r4, r4, r5             // bracket
  muls  r0, r3, r0             // gLo x fLo
  movs  r3, #0
  lsls  r5, r4, #16
  asrs  r4, r4, #16
  adds  r0, r0, r5
  adcs  r4, r4, r3             // product, bits 0..31 in r0, 32..45 in r4
  lsls  r4, r4, #2
  lsrs  r0, r0, #30
  orrs  r0, r4                 // product >> 30 (low 16 bits exact)
  add   r0, r12
  sxth  r0, r0                 // vCorrected
  strh  r0, [r6, #EMO_BG_PREV_V90]
  lsls  r0, r0, #12
  mov   r12, r0                // voltage_c, for the reactive sum below

  // Rising zero crossings and the mains period (r2 = v, r3 = previous v).
  ldr   r3, [r6, #EMO_BG_PREV_V]
  subs  r0, r2, r3             // step
  bpl   1f
  rsbs  r0, r0, #0
1:
  movs  r4, #1
  lsls  r4, r4, #EMO_GLITCH_LIMIT_LOG2
  cmp   r0, r4
  bhi   .Lcounted              // a jump beyond full scale: no crossing, no time
  ldrh  r0, [r7, #EMO_CYCLE_SAMPLE_COUNT]  // c
  cmp   r3, #0
  bge   .Lno_crossing
  cmp   r2, #0
  blt   .Lno_crossing

  // Rising crossing; implausible when the cycle so far is outside the window.
  ldr   r4, =EMSWLIB_EM_HAL_ADC_minFreqCount
  ldr   r4, [r4]
  ldrh  r4, [r4]
  cmp   r0, r4
  bls   .Lreject
  ldr   r4, =EMSWLIB_EM_HAL_ADC_maxFreqCount
  ldr   r4, [r4]
  ldrh  r4, [r4]
  cmp   r0, r4
  bhs   .Lreject
  movs  r4, #1
  lsls  r4, r4, #8             // samples = 256 when v is exactly 0
  cmp   r2, #0
  beq   .Lplaced
  // samples = 256 x vp / (vp - v) from below by eight halvings of the step; the
  // approximation is kept in lr (r1 still holds the current).
  subs  r5, r3, r2             // diff = vp - v (negative)
  movs  r4, #0                 // samples
  mov   lr, r4                 // approximation
  .irp k, 1, 2, 3, 4, 5, 6, 7, 8
  lsls  r4, r4, #1
  asrs  r0, r5, #\k
  add   r0, lr
  cmp   r0, r3
  blt   2f
  mov   lr, r0
  adds  r4, #1
2:
  .endr
.Lplaced:
  ldrh  r0, [r7, #EMO_CYCLE_SAMPLE_COUNT]  // c
  ldr   r5, [r7, #EMO_MAIN_PERIOD]
  adds  r0, r0, r4
  adds  r0, r0, r5
  lsrs  r0, r0, #1
  str   r0, [r7, #EMO_MAIN_PERIOD]
  movs  r0, #1
  lsls  r0, r0, #8
  subs  r0, r0, r4
  strh  r0, [r7, #EMO_CYCLE_SAMPLE_COUNT]
  movs  r0, #EMO_CYCLE_COUNT
  ldrb  r4, [r7, r0]
  adds  r4, #1
  strb  r4, [r7, r0]
  b     .Lcounted
.Lreject:
  movs  r0, #0
  strh  r0, [r7, #EMO_CYCLE_SAMPLE_COUNT]
  b     .Lcounted
.Lno_crossing:
  adds  r0, #128
  adds  r0, #128               // one sample = 256 (16-bit, wraps)
  strh  r0, [r7, #EMO_CYCLE_SAMPLE_COUNT]
.Lcounted:
  str   r2, [r6, #EMO_BG_PREV_V]
  ldrh  r0, [r7, #EMO_SAMPLE_COUNT]
  adds  r0, #1
  strh  r0, [r7, #EMO_SAMPLE_COUNT]
  sxth  r0, r0
  mov   lr, r0                 // sampleCount, for the end test

  // The four sums, in their order in the record.
  adds  r7, #EMO_ACT_POW_DOT
  product_acc r2, r1           // actPowDotProd
  mov   r6, r12
  product_acc r6, r1           // reactPowDotProd
  square_acc r2                // vDotProd
  square_acc r1                // iDotProd
  // r7 now points EMO_I_DOT + 8 into the record.

  // The interval ends at the mainNomFreq-th accepted cycle or after 4097 pairs.
  ldrb  r3, [r7, #EMO_CYCLE_COUNT - EMO_I_DOT - 8]
  ldr   r4, =gEmSWConfig
  ldr   r4, [r4, #EMO_CFG_ALGORITHM]
  ldrb  r4, [r4, #EMO_ALGO_MAIN_NOM_FREQ]
  cmp   r3, r4
  beq   .Lhandoff
  mov   r0, lr
  ldr   r4, =EMO_MAX_INTERVAL_SAMPLES
  cmp   r0, r4
  bgt   .Lhandoff
  pop   {r4-r7, pc}

.Lhandoff:
  ldr   r3, =phaseDataReady
  ldrb  r4, [r3]
  movs  r5, #1
  orrs  r4, r5
  strb  r4, [r3]
  // Exchange the ping and pong slots; the running crossing state follows the new
  // accumulating record, the reciprocal, the period memory and the all-pass coefficient
  // chosen for that period follow the finished one (all six read before any is written).
  ldr   r3, =gEmSWResult
  ldr   r0, [r3, #EMO_RES_PING]
  ldr   r1, [r3, #EMO_RES_PONG]
  ldr   r2, [r0]               // finished record
  ldr   r3, [r1]               // record the foreground cleared
  str   r3, [r0]
  str   r2, [r1]
  ldr   r4, [r2, #EMO_MAIN_PERIOD]
  ldrh  r5, [r2, #EMO_CYCLE_SAMPLE_COUNT]
  ldr   r6, [r3, #EMO_PREV_MAIN_PERIOD]
  ldrh  r7, [r3, #EMO_PREV_SAMPLE_COUNT]
  ldr   r0, [r3, #EMO_ONE_DIV_SC]
  ldr   r1, [r3, #EMO_REACT_POW_G]
  str   r4, [r3, #EMO_MAIN_PERIOD]
  strh  r5, [r3, #EMO_CYCLE_SAMPLE_COUNT]
  str   r6, [r2, #EMO_PREV_MAIN_PERIOD]
  strh  r7, [r2, #EMO_PREV_SAMPLE_COUNT]
  str   r0, [r2, #EMO_ONE_DIV_SC]
  str   r1, [r2, #EMO_REACT_POW_G]
  pop   {r4-r7, pc}

  .ltorg
  .size ADC0_IRQHandler, . - ADC0_IRQHandler
