// Byte offsets of the engine's record fields that the assembly ADC handler (adc_isr.S)
// uses. adc_isr_layout_check.cpp asserts each one against the engine's own declarations,
// so a change of a record fails the build instead of the handler.
#pragma once

// EM_Metrology
#define EMO_SAMPLE_COUNT 0        // int16
#define EMO_ACT_POW_DOT 8         // int64
#define EMO_REACT_POW_DOT 16      // int64
#define EMO_V_DOT 24              // int64
#define EMO_I_DOT 32              // int64
#define EMO_CYCLE_SAMPLE_COUNT 40 // uint16, 1/256 sample
#define EMO_REACT_POW_G 44        // _iq30
#define EMO_MAIN_PERIOD 48        // uint32, 1/256 sample
#define EMO_PREV_MAIN_PERIOD 52   // uint32
#define EMO_ONE_DIV_SC 56         // _iq30
#define EMO_PREV_SAMPLE_COUNT 60  // uint16
#define EMO_CYCLE_COUNT 62        // uint8

// EM_Phase_BG_Results
#define EMO_BG_PREV_V90 16        // int16, sample / 4096
#define EMO_BG_PREV_V 20          // _iq23

// EM_Phase_Configuration
#define EMO_PH_CURRENT_PTR 0
#define EMO_PH_VOLTAGE_PTR 4

// EM_SW_Lib_Config_Handle, EM_Meter_Configuration, EM_Algorithm_Configuration
#define EMO_CFG_ALGORITHM 4
#define EMO_CFG_METER 8
#define EMO_METER_PHASE_CONFIG 0
#define EMO_ALGO_MAIN_NOM_FREQ 16 // uint8

// EM_SW_Lib_Result_Handle
#define EMO_RES_BG 8
#define EMO_RES_PING 12
#define EMO_RES_PONG 16

// Constants of the per-sample path
#define EMO_GLITCH_LIMIT_LOG2 23    // 8388608: largest step still taken as a crossing
#define EMO_MAX_INTERVAL_SAMPLES 4096
