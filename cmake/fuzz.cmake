# One libFuzzer target per input parser (fuzz/<name>.cpp). Every build gets a
# replay test per target that feeds it its corpus once; a clang build with
# METEROPS_FUZZ gets the fuzzers themselves (target fuzz_targets).
# name=dependencies, comma-separated (libraries or extra sources).
set(METEROPS_FUZZ_TARGETS
  "frame_codec=meterops_vantor"
  "properties=meterops_profile_logs"
  "decimal=meterops_util,${PROJECT_SOURCE_DIR}/src/mediator/validation.cpp,CLI11::CLI11"
  "file_dates=meterops_cli"
  "epoch_iso=meterops_vantor"
  "select_rows=meterops_db"
  "log_render=meterops_util"
  "platform_answer=meterops_orchestrate"
  "fleet_file=meterops_util,${PROJECT_SOURCE_DIR}/tools/mediator_sim/fleet_file.cpp,fmt::fmt"
  "sim_journal=meterops_util,${PROJECT_SOURCE_DIR}/tools/mediator_sim/sim_journal.cpp"
  "rest_request=meterops_rest_gateway"
  "service_urls=meterops_util")

function(meterops_fuzz_targets)
  set(fuzzers "")
  foreach(entry ${METEROPS_FUZZ_TARGETS})
    string(REGEX MATCH "^[^=]+" name "${entry}")
    string(REGEX REPLACE "^[^=]+=" "" deps "${entry}")
    string(REPLACE "," ";" deps "${deps}")
    set(libs "")
    set(extra "")
    foreach(d ${deps})
      if(d MATCHES "\\.cpp$")
        list(APPEND extra ${d})
      else()
        list(APPEND libs ${d})
      endif()
    endforeach()
    set(src ${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp)
    set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    if(METEROPS_FUZZ)
      add_executable(fuzz_${name} ${src} ${extra})
      target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
      target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
      set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      target_link_libraries(fuzz_${name} PRIVATE ${libs} meterops_util)
      target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_SOURCE_DIR}/tools/mediator_sim)
      list(APPEND fuzzers fuzz_${name})
    else()
      add_executable(fuzz_replay_${name} ${src} ${extra} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
      set_target_properties(fuzz_replay_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      target_link_libraries(fuzz_replay_${name} PRIVATE ${libs} meterops_util)
      target_include_directories(fuzz_replay_${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_SOURCE_DIR}/tools/mediator_sim)
      add_test(NAME FuzzReplay.${name} COMMAND fuzz_replay_${name} ${corpus})
      set_tests_properties(FuzzReplay.${name} PROPERTIES LABELS unit TIMEOUT 300)
    endif()
  endforeach()
  if(METEROPS_FUZZ)
    add_custom_target(fuzz_targets DEPENDS ${fuzzers})
  endif()
endfunction()
