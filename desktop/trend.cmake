# acdesk's Trend window: the readings of a connection as time series (plain C++), the
# window with its charts (Qt Charts), and their tests. Included from ui.cmake.

find_package(Qt5 5.15 REQUIRED COMPONENTS Charts)

add_library(acdesk_trendmodel STATIC
  ${ui_dir}/trendSeries.cpp ${ui_dir}/trendSeries.h ${ui_dir}/trendCsv.cpp ${ui_dir}/trendCsv.h)
target_link_libraries(acdesk_trendmodel PUBLIC acdesk_core)

add_executable(test_trendSeries ${ui_dir}/tests/test_trendSeries.cpp)
target_link_libraries(test_trendSeries PRIVATE acdesk_trendmodel)
ac_gtest(test_trendSeries)

find_package(Qt5 REQUIRED COMPONENTS Widgets)
# The Trend window, and the imported energy in the main window's status bar.
add_library(acdesk_trend STATIC ${ui_dir}/trendWindow.cpp ${ui_dir}/trendWindow.h
  ${ui_dir}/energyLabel.cpp ${ui_dir}/energyLabel.h)
set_target_properties(acdesk_trend PROPERTIES AUTOMOC ON)
target_link_libraries(acdesk_trend PUBLIC acdesk_trendmodel Qt5::Widgets Qt5::Charts)

ac_window_test(test_trendWindow tests/window_pty.h)
target_link_libraries(test_trendWindow PRIVATE util)  # openpty
set_tests_properties(test_trendWindow PROPERTIES ${AC_PTY_LOCK})

# Not a test: takes doc/acdesk-trend.png (see scripts/screenshot-trend).
add_executable(trend_screenshot ${ui_dir}/tests/trend_screenshot.cpp)
target_link_libraries(trend_screenshot PRIVATE acdesk_ui ac_signal)
