# acdesk's Trend window with its charts (Qt Charts) on the readings room's series, and its
# tests. Included from ui.cmake.

find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets Charts)

# The arithmetic of the Trend window's axes and its zoom state: plain C++, no Qt.
add_library(acdesk_trend_axes STATIC ${ui_dir}/trendTicks.cpp ${ui_dir}/trendTicks.h
  ${ui_dir}/trendViewport.cpp ${ui_dir}/trendViewport.h)
target_include_directories(acdesk_trend_axes PUBLIC ${ui_dir})
target_compile_features(acdesk_trend_axes PUBLIC cxx_std_20)

add_executable(test_trendTicks ${ui_dir}/tests/test_trendTicks.cpp)
target_link_libraries(test_trendTicks PRIVATE acdesk_trend_axes)
ac_gtest(test_trendTicks)
add_executable(test_trendViewport ${ui_dir}/tests/test_trendViewport.cpp)
target_link_libraries(test_trendViewport PRIVATE acdesk_trend_axes)
ac_gtest(test_trendViewport)

# The Trend window (its chart view, energy tiles and files), and the imported energy in the
# main window's status bar, with the meter's own register beside it.
add_library(acdesk_trend STATIC ${ui_dir}/trendWindow.cpp ${ui_dir}/trendWindow.h ${ui_dir}/trendAxes.cpp ${ui_dir}/trendLooks.h
  ${ui_dir}/trendChartView.cpp ${ui_dir}/trendChartView.h ${ui_dir}/trendTotals.cpp ${ui_dir}/trendTotals.h
  ${ui_dir}/trendExport.cpp ${ui_dir}/trendExport.h
  ${ui_dir}/energyLabel.cpp ${ui_dir}/energyLabel.h ${ui_dir}/elidedLabel.cpp ${ui_dir}/elidedLabel.h)
set_target_properties(acdesk_trend PROPERTIES AUTOMOC ON)
target_link_libraries(acdesk_trend PUBLIC acdesk_trend_axes readings store Qt5::Widgets Qt5::Charts PRIVATE ac_protocol)

ac_window_test(test_trendWindow tests/window_pty.h)
set_tests_properties(test_trendWindow PROPERTIES ${AC_PTY_LOCK})

# Not a test: takes doc/acdesk-trend.png (see scripts/screenshot-trend).
add_executable(trend_screenshot ${ui_dir}/tests/trend_screenshot.cpp)
target_link_libraries(trend_screenshot PRIVATE acdesk_ui ac_signal)
