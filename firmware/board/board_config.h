// Peripheral set-up of the meter board: clocks, pins, the sample timer TIMG14, ADC0, VREF
// and UART0, as one fixed sequence of driver operations with constant arguments.
//
// Resulting event chain: TIMG14 counts 6000 clocks of 24 MHz (250 us); each zero event is
// published on event channel 1, to which ADC0 subscribes; ADC0 then converts channel 0
// (current) into memory 0 and at once channel 1 (voltage) into memory 1; loading memory 1
// raises the ADC interrupt. UART0: 115,246 bit/s (24 MHz / (16 x (13 + 1/64))), 8N1, no
// FIFO, receive interrupt only.
#pragma once

#include "driverlib.h"

// Leaves the timer stopped, the ADC armed and both peripheral interrupts enabled in their
// peripherals with their priorities (ADC 1, UART 3), but not yet in the NVIC.
void SYSCFG_DL_init(void);

void SYSCFG_DL_initPower(void);
void SYSCFG_DL_GPIO_init(void);
void SYSCFG_DL_SYSCTL_init(void);
void SYSCFG_DL_TIMER_0_init(void);
void SYSCFG_DL_UART_0_init(void);
void SYSCFG_DL_ADC12_0_init(void);
void SYSCFG_DL_VREF_init(void);

extern const DL_TimerG_ClockConfig gTIMER_0ClockConfig;
extern const DL_TimerG_TimerConfig gTIMER_0TimerConfig;
extern const DL_UART_Main_ClockConfig gUART_0ClockConfig;
extern const DL_UART_Main_Config gUART_0Config;
extern const DL_ADC12_ClockConfig gADC12_0ClockConfig;
extern const DL_VREF_Config gVREFConfig;

// Port A pin 11: the test output (energyRegisters.h), low between pulses.
inline constexpr uint32_t BOARD_GPIOA_PIN_11 = 1u << 11;
inline constexpr uint32_t BOARD_TEST_OUTPUT_PIN = BOARD_GPIOA_PIN_11;
// Port A pin 12: the calibration write-enable input, pulled up; a fitted jumper pulls it low
// and refuses writes.
inline constexpr uint32_t BOARD_WRITE_ENABLE_PIN = 1u << 12;
// Pin function 2 of pin controls 23 and 24: UART0 receive and transmit.
inline constexpr uint32_t BOARD_PIN_FUNCTION_UART0 = 2;
// Event channel that carries the timer's zero event to the ADC trigger.
inline constexpr uint8_t BOARD_SAMPLE_EVENT_CHANNEL = 1;
