# The pinned Pi and Claude Code provider for tests. Pi is laid out as the
# application's own Pi install in
# <build>/test-pi/pi/pi-<version>-<first 12 of the lockfile's SHA-256>: the
# packages of stand-ins/solvan-host/pi/package-lock.json installed by
# `npm ci --ignore-scripts` (no package script runs, as with the
# application's installer), then install-receipt.json. The receipt is written
# last, so a folder with a receipt is complete; the install is redone only
# when the lockfile changes. Included from tests/CMakeLists.txt after
# core_tests exists; core_tests gets the paths from a generated source file.
set(test_pi_source ${CMAKE_SOURCE_DIR}/stand-ins/solvan-host/pi)
set(test_pi_lockfile ${test_pi_source}/package-lock.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${test_pi_lockfile} ${test_pi_source}/package.json)

file(READ ${test_pi_lockfile} test_pi_lock)
string(JSON test_pi_package MEMBER "${test_pi_lock}" packages "" dependencies 0)
string(JSON test_pi_version GET "${test_pi_lock}" packages "node_modules/${test_pi_package}" version)
string(JSON test_pi_bin GET "${test_pi_lock}" packages "node_modules/${test_pi_package}" bin pi)
file(SHA256 ${test_pi_lockfile} test_pi_lock_sha256)
string(SUBSTRING ${test_pi_lock_sha256} 0 12 test_pi_short)

set(QUILLMAR_TEST_PI_ROOT ${CMAKE_BINARY_DIR}/test-pi/pi)
set(test_pi_install ${QUILLMAR_TEST_PI_ROOT}/pi-${test_pi_version}-${test_pi_short})
set(test_pi_receipt ${CMAKE_BINARY_DIR}/test-pi/install-receipt.json)
file(MAKE_DIRECTORY ${test_pi_install})
# Rewritten only when its content changes, so the install is not redone.
file(CONFIGURE OUTPUT ${test_pi_receipt} @ONLY
     CONTENT "{\"package\":\"@test_pi_package@\",\"version\":\"@test_pi_version@\",\"lockfileSha256\":\"@test_pi_lock_sha256@\",\"bin\":\"@test_pi_bin@\"}\n")

find_program(NPM npm REQUIRED)
add_custom_command(
  OUTPUT ${test_pi_install}/install-receipt.json
  COMMAND ${CMAKE_COMMAND} -E rm -f ${test_pi_install}/install-receipt.json
  COMMAND ${CMAKE_COMMAND} -E copy ${test_pi_source}/package.json ${test_pi_lockfile} ${test_pi_install}
  COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E copy ${test_pi_receipt} ${test_pi_install}/install-receipt.json
  WORKING_DIRECTORY ${test_pi_install}
  DEPENDS ${test_pi_lockfile} ${test_pi_source}/package.json ${test_pi_receipt}
  COMMENT "Installing the pinned Pi for tests (npm ci)"
  VERBATIM)
add_custom_target(quillmar_test_pi DEPENDS ${test_pi_install}/install-receipt.json)

# The pinned Claude Code provider for tests, installed by the runtime's own
# installer into <build>/test-anthropic/anthropic whenever the staged runtime
# changes (a no-op while the install for the current pins is complete).
set(QUILLMAR_TEST_ANTHROPIC_ROOT ${CMAKE_BINARY_DIR}/test-anthropic/anthropic)
set(test_anthropic_runtime ${CMAKE_BINARY_DIR}/share/quillmar/solvan-host)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/test-anthropic/installed.stamp
  COMMAND ${CMAKE_COMMAND} -DRUNTIME=${test_anthropic_runtime} -DROOT=${QUILLMAR_TEST_ANTHROPIC_ROOT}
          -DSTAMP=${CMAKE_BINARY_DIR}/test-anthropic/installed.stamp -P ${CMAKE_SOURCE_DIR}/cmake/TestAnthropicInstall.cmake
  DEPENDS ${test_anthropic_runtime}/pin-receipt.json ${CMAKE_SOURCE_DIR}/cmake/TestAnthropicInstall.cmake
  COMMENT "Installing the pinned Claude Code provider for tests"
  VERBATIM)
add_custom_target(quillmar_test_anthropic DEPENDS ${CMAKE_BINARY_DIR}/test-anthropic/installed.stamp)
add_dependencies(quillmar_test_anthropic quillmar_host_runtime)

if(TARGET core_tests)
  set(QUILLMAR_TEST_PI_HOST_RUNTIME ${CMAKE_BINARY_DIR}/share/quillmar/solvan-host)
  set(QUILLMAR_FAKE_PROVIDER ${CMAKE_SOURCE_DIR}/stand-ins/fake-model-provider/server.mjs)
  set(QUILLMAR_FAKE_ANTHROPIC ${CMAKE_SOURCE_DIR}/stand-ins/fake-anthropic/server.mjs)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/pi_fixture/pi_fixture_paths.cpp.in
                 ${CMAKE_CURRENT_BINARY_DIR}/pi_fixture_paths.cpp @ONLY)
  target_sources(core_tests PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/pi_fixture_paths.cpp)
  add_dependencies(core_tests quillmar_test_pi quillmar_test_anthropic)
endif()
