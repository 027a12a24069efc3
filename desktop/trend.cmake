# acdesk's Trend window with its charts (Qt Charts) on the readings room's series, and its
# tests. Included from ui.cmake.

find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets Charts)

# The Trend window, and the imported energy in the main window's status bar.
add_library(acdesk_trend STATIC ${ui_dir}/trendWindow.cpp ${ui_dir}/trendWindow.h
  ${ui_dir}/energyLabel.cpp ${ui_dir}/energyLabel.h ${ui_dir}/elidedLabel.cpp ${ui_dir}/elidedLabel.h)
set_target_properties(acdesk_trend PROPERTIES AUTOMOC ON)
target_link_libraries(acdesk_trend PUBLIC readings store Qt5::Widgets Qt5::Charts)

ac_window_test(test_trendWindow tests/window_pty.h)
set_tests_properties(test_trendWindow PROPERTIES ${AC_PTY_LOCK})

# Not a test: takes doc/acdesk-trend.png (see scripts/screenshot-trend).
add_executable(trend_screenshot ${ui_dir}/tests/trend_screenshot.cpp)
target_link_libraries(trend_screenshot PRIVATE acdesk_ui ac_signal)
