# The speech engine the voice tests install from their manifest stand-in:
# <build>/test-voice/quillmar-voice-engine, a small program on Debian's
# pocketsphinx behind whisper.cpp's command line (stand-ins/voice-engine),
# and <build>/test-voice/en-us-model.tar, an uncompressed archive of
# pocketsphinx's US English model, the one "model" file it reads. Without
# the packages (scripts/setup installs them) neither is made and the tests
# that need them are skipped. Included from tests/CMakeLists.txt.
pkg_check_modules(POCKETSPHINX pocketsphinx)
set(test_voice_model_source /usr/share/pocketsphinx/model/en-us)
set(QUILLMAR_TEST_VOICE_DIR ${CMAKE_BINARY_DIR}/test-voice)
find_program(TAR tar)

if(POCKETSPHINX_FOUND AND TAR AND EXISTS ${test_voice_model_source}/en-us.lm.bin)
  add_executable(quillmar-voice-engine ${CMAKE_SOURCE_DIR}/stand-ins/voice-engine/voice_engine.cpp)
  # Debian's pocketsphinx.pc names /usr/include/sphinxbase, which the
  # package does not ship: keep only the include folders that exist.
  set(test_voice_includes)
  foreach(dir ${POCKETSPHINX_INCLUDE_DIRS})
    if(IS_DIRECTORY ${dir})
      list(APPEND test_voice_includes ${dir})
    endif()
  endforeach()
  target_include_directories(quillmar-voice-engine PRIVATE ${test_voice_includes})
  target_link_libraries(quillmar-voice-engine PRIVATE ${POCKETSPHINX_LINK_LIBRARIES})
  set_target_properties(quillmar-voice-engine PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QUILLMAR_TEST_VOICE_DIR})

  # Sorted names and fixed owners and times: the same bytes at every build.
  set(test_voice_model ${QUILLMAR_TEST_VOICE_DIR}/en-us-model.tar)
  add_custom_command(
    OUTPUT ${test_voice_model}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILLMAR_TEST_VOICE_DIR}
    COMMAND ${TAR} --format=ustar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner
            -cf ${test_voice_model} -C ${test_voice_model_source} en-us en-us.lm.bin cmudict-en-us.dict
    DEPENDS ${test_voice_model_source}/en-us.lm.bin ${test_voice_model_source}/cmudict-en-us.dict
    COMMENT "Packing pocketsphinx's US English model for the voice tests"
    VERBATIM)
  add_custom_target(quillmar_test_voice ALL DEPENDS ${test_voice_model} quillmar-voice-engine)
  if(TARGET core_tests)
    add_dependencies(core_tests quillmar_test_voice)
  endif()
else()
  message(STATUS "pocketsphinx or its US English model is missing: the voice engine tests are skipped")
endif()
