#include "board_config.h"

#include "cmsis_core.h"

const DL_TimerG_ClockConfig gTIMER_0ClockConfig = {
    DL_TIMER_CLOCK_BUSCLK,
    DL_TIMER_CLOCK_DIVIDE_1,
    0,  // counter clock = 24 MHz / 1 / (0 + 1)
};

const DL_TimerG_TimerConfig gTIMER_0TimerConfig = {
    DL_TIMER_TIMER_MODE_PERIODIC,
    5999,  // 6000 counts of 24 MHz = 250 us: 4000 sample pairs per second
    DL_TIMER_STOP,  // started by main once the interrupts are enabled
    DL_TIMER_INTERM_INT_ENABLED,
    0,
};

const DL_UART_Main_ClockConfig gUART_0ClockConfig = {
    DL_UART_CLOCK_BUSCLK,
    DL_UART_CLOCK_DIVIDE_RATIO_1,
};

const DL_UART_Main_Config gUART_0Config = {
    DL_UART_MODE_NORMAL,
    DL_UART_DIRECTION_TX_RX,
    DL_UART_FLOW_CONTROL_NONE,
    DL_UART_PARITY_NONE,
    DL_UART_WORD_LENGTH_8_BITS,
    DL_UART_STOP_BITS_ONE,
};

const DL_ADC12_ClockConfig gADC12_0ClockConfig = {
    DL_ADC12_CLOCK_ULPCLK,
    DL_ADC12_CLOCK_FREQ_RANGE_20_TO_24,
    DL_ADC12_CLOCK_DIVIDE_2,  // conversion clock 12 MHz
};

const DL_VREF_Config gVREFConfig = {
    DL_VREF_ENABLE_ENABLE,
    DL_VREF_BUFCONFIG_OUTPUT_2_5V,
    DL_VREF_SHMODE_DISABLE,
    0,
    0,
};

void SYSCFG_DL_init(void) {
  SYSCFG_DL_initPower();
  SYSCFG_DL_GPIO_init();
  SYSCFG_DL_SYSCTL_init();
  SYSCFG_DL_TIMER_0_init();
  SYSCFG_DL_UART_0_init();
  SYSCFG_DL_ADC12_0_init();
  SYSCFG_DL_VREF_init();
}

void SYSCFG_DL_initPower(void) {
  DL_GPIO_reset(GPIOA);
  DL_Timer_reset(TIMG14);
  DL_UART_reset(UART0);
  DL_ADC12_reset(ADC0);
  DL_VREF_reset(VREF);

  DL_GPIO_enablePower(GPIOA);
  DL_Timer_enablePower(TIMG14);
  DL_UART_enablePower(UART0);
  DL_ADC12_enablePower(ADC0);
  DL_VREF_enablePower(VREF);
  DL_Common_delayCycles(16);  // power-up time of the peripherals
}

void SYSCFG_DL_GPIO_init(void) {
  DL_GPIO_initPeripheralOutputFunction(IOMUX_PINCM24, BOARD_PIN_FUNCTION_UART0);
  DL_GPIO_initPeripheralInputFunction(IOMUX_PINCM23, BOARD_PIN_FUNCTION_UART0);
  DL_GPIO_initDigitalOutput(IOMUX_PINCM12);
  DL_GPIO_clearPins(GPIOA, BOARD_GPIOA_PIN_11);
  DL_GPIO_enableOutput(GPIOA, BOARD_GPIOA_PIN_11);
  DL_GPIO_initDigitalInput(IOMUX_PINCM13, DL_GPIO_RESISTOR_PULL_UP);
}

void SYSCFG_DL_SYSCTL_init(void) {
  // The highest level: the conversions take the 3.3 V supply as their reference, so the meter
  // is held in reset before a sagging supply spoils its readings, and the regulator's
  // tolerance (3.3 V +-5 %) stays above it.
  DL_SYSCTL_setBORThreshold(DL_SYSCTL_BOR_THRESHOLD_LEVEL_3);
  DL_SYSCTL_setSYSOSCFreq(DL_SYSCTL_SYSOSC_FREQ_BASE);
  DL_SYSCTL_setMCLKDivider(DL_SYSCTL_MCLK_DIVIDER_DISABLE);
}

void SYSCFG_DL_TIMER_0_init(void) {
  DL_Timer_setClockConfig(TIMG14, &gTIMER_0ClockConfig);
  DL_Timer_initTimerMode(TIMG14, &gTIMER_0TimerConfig);
  DL_Timer_enableClock(TIMG14);
  DL_Timer_enableEvent(TIMG14, DL_TIMER_EVENT_ROUTE_1, DL_TIMER_EVENT_ZERO_EVENT);
  DL_Timer_setPublisherChanID(TIMG14, DL_TIMER_PUBLISHER_INDEX_0, BOARD_SAMPLE_EVENT_CHANNEL);
}

void SYSCFG_DL_UART_0_init(void) {
  DL_UART_setClockConfig(UART0, &gUART_0ClockConfig);
  DL_UART_init(UART0, &gUART_0Config);
  DL_UART_setOversampling(UART0, DL_UART_OVERSAMPLING_RATE_16X);
  // 24 MHz / (16 x 115200) = 13.0208: integer divisor 13, fraction 0.0208 x 64 = 1.33 -> 1.
  DL_UART_setBaudRateDivisor(UART0, 13, 1);
  DL_UART_enableInterrupt(UART0, DL_UART_INTERRUPT_RX | DL_UART_INTERRUPT_OVERRUN_ERROR |
                                     DL_UART_INTERRUPT_FRAMING_ERROR);
  __NVIC_SetPriority(UART0_INT_IRQn, 3);
  DL_UART_enable(UART0);
}

void SYSCFG_DL_ADC12_0_init(void) {
  DL_ADC12_setClockConfig(ADC0, &gADC12_0ClockConfig);
  DL_ADC12_initSeqSample(ADC0, DL_ADC12_REPEAT_MODE_ENABLED, DL_ADC12_SAMPLING_SOURCE_AUTO,
                         DL_ADC12_TRIG_SRC_EVENT, 0, 1, DL_ADC12_SAMP_CONV_RES_12_BIT,
                         DL_ADC12_SAMP_CONV_DATA_FORMAT_UNSIGNED);
  // Memory 0: current, converted on the trigger; memory 1: voltage, converted right after it.
  DL_ADC12_configConversionMem(ADC0, DL_ADC12_MEM_IDX_0, DL_ADC12_INPUT_CHAN_0,
                               DL_ADC12_REFERENCE_VOLTAGE_VDDA,
                               DL_ADC12_SAMPLE_TIMER_SOURCE_SCOMP0,
                               DL_ADC12_AVERAGING_MODE_DISABLED,
                               DL_ADC12_BURN_OUT_SOURCE_DISABLED,
                               DL_ADC12_TRIGGER_MODE_AUTO_NEXT,
                               DL_ADC12_WINDOWS_COMP_MODE_DISABLED);
  DL_ADC12_configConversionMem(ADC0, DL_ADC12_MEM_IDX_1, DL_ADC12_INPUT_CHAN_1,
                               DL_ADC12_REFERENCE_VOLTAGE_VDDA,
                               DL_ADC12_SAMPLE_TIMER_SOURCE_SCOMP1,
                               DL_ADC12_AVERAGING_MODE_DISABLED,
                               DL_ADC12_BURN_OUT_SOURCE_DISABLED,
                               DL_ADC12_TRIGGER_MODE_TRIGGER_NEXT,
                               DL_ADC12_WINDOWS_COMP_MODE_DISABLED);
  DL_ADC12_setPowerDownMode(ADC0, DL_ADC12_POWER_DOWN_MODE_MANUAL);
  DL_ADC12_setSampleTime0(ADC0, 12);  // 12 conversion clocks of 12 MHz = 1 us
  DL_ADC12_setSampleTime1(ADC0, 12);
  DL_ADC12_setSubscriberChanID(ADC0, BOARD_SAMPLE_EVENT_CHANNEL);
  DL_ADC12_clearInterruptStatus(ADC0, DL_ADC12_INTERRUPT_MEM1_RESULT_LOADED | DL_ADC12_INTERRUPT_OVERFLOW);
  DL_ADC12_enableInterrupt(ADC0, DL_ADC12_INTERRUPT_MEM1_RESULT_LOADED | DL_ADC12_INTERRUPT_OVERFLOW);
  __NVIC_SetPriority(ADC0_INT_IRQn, 1);
  DL_ADC12_enableConversions(ADC0);
}

void SYSCFG_DL_VREF_init(void) {
  DL_VREF_configReference(VREF, &gVREFConfig);
}
