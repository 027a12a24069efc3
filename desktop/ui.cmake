# acdesk's main window, the program and their tests.
# Included from desktop/CMakeLists.txt after the worker's library is defined.

set(ui_dir ${CMAKE_CURRENT_LIST_DIR})

find_package(Qt5 REQUIRED COMPONENTS Widgets Test)

# The calibration dialog's checks: plain C++ on link/'s calibration arithmetic, no Qt.
add_library(acdesk_calibrate_checks STATIC ${ui_dir}/calibrateChecks.cpp ${ui_dir}/calibrateChecks.h)
target_include_directories(acdesk_calibrate_checks PUBLIC ${ui_dir})
target_link_libraries(acdesk_calibrate_checks PUBLIC link_calibration link_frames)
add_executable(test_calibrateChecks ${ui_dir}/tests/test_calibrateChecks.cpp)
target_link_libraries(test_calibrateChecks PRIVATE acdesk_calibrate_checks)
ac_gtest(test_calibrateChecks)

# The form is mainWindow.ui, compiled by uic into ui_mainWindow.h (Ui_mainWindow), which
# display.h and the form test include: the generated header is public.
add_library(acdesk_ui STATIC
  ${ui_dir}/mainWindow.ui ${ui_dir}/display.cpp ${ui_dir}/display.h
  ${ui_dir}/valueText.cpp ${ui_dir}/valueText.h ${ui_dir}/quitSignals.cpp ${ui_dir}/quitSignals.h
  ${ui_dir}/app.cpp ${ui_dir}/app.h ${ui_dir}/calibrateDialog.cpp ${ui_dir}/calibrateDialog.h
  ${ui_dir}/meterStatusDialog.cpp ${ui_dir}/meterStatusDialog.h
  ${ui_dir}/calibrateForm.cpp
  ${ui_dir}/statusLine.cpp ${ui_dir}/statusLine.h)
set_target_properties(acdesk_ui PROPERTIES AUTOMOC ON AUTOUIC ON)
target_include_directories(acdesk_ui PUBLIC ${ui_dir} ${CMAKE_CURRENT_BINARY_DIR}/acdesk_ui_autogen/include)
find_package(CLI11 REQUIRED CONFIG)
target_link_libraries(acdesk_ui PUBLIC acdesk_serial acdesk_trend acdesk_calibrate_checks link_calibration Qt5::Widgets)
target_link_libraries(acdesk_ui PRIVATE CLI11::CLI11)
# Help > About and --version.
target_compile_definitions(acdesk_ui PRIVATE AC_VERSION="${PROJECT_VERSION}")

add_executable(acdesk ${ui_dir}/main.cpp)
target_link_libraries(acdesk PRIVATE acdesk_ui)

# ---- tests ----
function(ac_window_test name)
  list(TRANSFORM ARGN PREPEND ${ui_dir}/)
  add_executable(${name} ${ui_dir}/tests/${name}.cpp ${ARGN})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE acdesk_ui link_testing store_testing Qt5::Test)
  target_include_directories(${name} PRIVATE ${ui_dir}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 120 LABELS "desktop")
endfunction()

ac_window_test(test_windowValueText)
ac_window_test(test_windowForm)
ac_window_test(test_windowController)
target_compile_definitions(test_windowController PRIVATE AC_VERSION="${PROJECT_VERSION}")
# --help and --version print and end, without a display.
add_test(NAME acdesk_version COMMAND acdesk --version)
set_tests_properties(acdesk_version PROPERTIES PASS_REGULAR_EXPRESSION "^acdesk ${PROJECT_VERSION}\n$"
                     ENVIRONMENT "DISPLAY=;QT_QPA_PLATFORM=xcb" TIMEOUT 20 LABELS "desktop")
add_test(NAME acdesk_help COMMAND acdesk --help)
set_tests_properties(acdesk_help PROPERTIES PASS_REGULAR_EXPRESSION "Usage: acdesk.*--version"
                     ENVIRONMENT "DISPLAY=;QT_QPA_PLATFORM=xcb" TIMEOUT 20 LABELS "desktop")
add_test(NAME acdesk_unknown_argument COMMAND acdesk --bogus)
set_tests_properties(acdesk_unknown_argument PROPERTIES WILL_FAIL TRUE
                     ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 20 LABELS "desktop")
ac_window_test(test_windowLogging tests/window_session.h tests/window_pty.h)
set_tests_properties(test_windowLogging PROPERTIES ${AC_PTY_LOCK})
ac_window_test(test_diskFull tests/window_session.h tests/window_pty.h tests/driven_desk.h)
target_compile_definitions(test_diskFull PRIVATE AC_TEST_SCRATCH="${CMAKE_CURRENT_BINARY_DIR}/scratch"
                           AC_ACDESK_DRIVEN="$<TARGET_FILE:acdesk_driven>")
set_tests_properties(test_diskFull PROPERTIES ${AC_PTY_LOCK})
# acdesk as a process of its own, with a driver for its widgets, for the signal tests.
add_executable(acdesk_driven ${ui_dir}/tests/acdesk_driven.cpp)
target_link_libraries(acdesk_driven PRIVATE acdesk_ui)
add_dependencies(test_diskFull acdesk_driven)
ac_window_test(test_acdeskProcess tests/window_session.h tests/window_pty.h tests/driven_desk.h)
target_compile_definitions(test_acdeskProcess PRIVATE AC_ACDESK_DRIVEN="$<TARGET_FILE:acdesk_driven>")
add_dependencies(test_acdeskProcess acdesk_driven)
set_tests_properties(test_acdeskProcess PROPERTIES ${AC_PTY_LOCK})
ac_window_test(test_windowStatus tests/window_session.h tests/window_pty.h)
set_tests_properties(test_windowStatus PROPERTIES ${AC_PTY_LOCK})
# Meter > Calibrate… against acfront-sim (e2e_sim: the simulator as a child process).
ac_window_test(test_calibrateDialog tests/window_session.h tests/window_pty.h)
target_link_libraries(test_calibrateDialog PRIVATE e2e_sim)
set_tests_properties(test_calibrateDialog PROPERTIES TIMEOUT 300 ${AC_PTY_LOCK})

# Not a test: takes doc/acdesk.png (see scripts/screenshot).
add_executable(window_screenshot ${ui_dir}/tests/window_screenshot.cpp ${ui_dir}/tests/window_pty.h)
target_include_directories(window_screenshot PRIVATE ${ui_dir}/tests)
target_link_libraries(window_screenshot PRIVATE acdesk_ui link_testing)

# The Trend window (View menu): its own file.
include(${ui_dir}/trend.cmake)
