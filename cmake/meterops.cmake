# Helpers that turn the folder layout into targets, so adding a module or a
# test never needs a CMake edit.

set(METEROPS_PACKAGES "")

# meterops_package(name [DEPS dep...] [PROTO file...])
# The static library meterops_<name> of every .cpp below src/<name>/: the
# folder is the library, so a new module needs no CMake edit. Tests under
# tests/<name>/ link it.
function(meterops_package name)
  cmake_parse_arguments(P "" "" "DEPS;PROTO" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/src/${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(protos "")
  foreach(proto ${P_PROTO})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${proto})
      list(APPEND protos ${proto})
    endif()
  endforeach()
  set(P_PROTO ${protos})
  if(NOT srcs AND NOT P_PROTO)
    return()
  endif()
  set(target meterops_${name})
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  set(deps "")
  foreach(d ${P_DEPS})
    if(TARGET ${d} OR NOT d MATCHES "^meterops_")
      list(APPEND deps ${d})
    endif()
  endforeach()
  target_link_libraries(${target} PUBLIC ${deps})
  if(P_PROTO)
    set(gen ${CMAKE_BINARY_DIR}/gen)
    file(MAKE_DIRECTORY ${gen}/mediator/proto)
    get_target_property(grpc_cpp_plugin gRPC::grpc_cpp_plugin LOCATION)
    foreach(proto ${P_PROTO})
      get_filename_component(stem ${proto} NAME_WE)
      set(out ${gen}/mediator/proto/${stem}.pb.cc ${gen}/mediator/proto/${stem}.pb.h
              ${gen}/mediator/proto/${stem}.grpc.pb.cc ${gen}/mediator/proto/${stem}.grpc.pb.h)
      add_custom_command(
        OUTPUT ${out}
        COMMAND protobuf::protoc
          --proto_path=${PROJECT_SOURCE_DIR}/src
          --cpp_out=${gen} --grpc_out=${gen}
          --plugin=protoc-gen-grpc=${grpc_cpp_plugin}
          ${PROJECT_SOURCE_DIR}/${proto}
        DEPENDS ${PROJECT_SOURCE_DIR}/${proto}
        COMMENT "protoc ${proto}")
      target_sources(${target} PRIVATE ${out})
    endforeach()
    target_include_directories(${target} PUBLIC ${gen})
  endif()
  set(METEROPS_PACKAGES ${METEROPS_PACKAGES} ${target} PARENT_SCOPE)
endfunction()

# A program links only the packages it needs (so one package being worked on
# never blocks the others' programs); unknown programs link them all.
set(METEROPS_PROGRAM_DEPS
  "fleet_sync=meterops_jobs"
  "token_dispatch_batch=meterops_jobs"
  "clock_drift_repair=meterops_jobs"
  "credit_mode_sweep=meterops_jobs"
  "wallet_floor_job=meterops_jobs"
  "polyphase_export=meterops_jobs,meterops_profile_logs"
  "replica_gap_report=meterops_cli"
  "replica_diff=meterops_cli"
  "mediator_ctl=meterops_orchestrate"
  "mediator_sim=meterops_mediator"
  "rest_gateway=meterops_rest_gateway")

function(meterops_link_program name)
  set(deps ${METEROPS_PACKAGES})
  foreach(entry ${METEROPS_PROGRAM_DEPS})
    if(entry MATCHES "^${name}=(.*)$")
      string(REPLACE "," ";" deps "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(linked "")
  foreach(d ${deps})
    if(TARGET ${d})
      list(APPEND linked ${d})
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE ${linked} meterops_util)
endfunction()

# The build description every program reports with --version: the source
# cmake/build_version.cmake writes is regenerated on each build (a commit or
# an edit changes it) and compiled once; only the programs link it, so a new
# commit relinks them and nothing else.
function(meterops_build_description)
  set(out ${CMAKE_BINARY_DIR}/gen/build_version.cpp)
  add_custom_target(meterops_build_description
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${out}
            -P ${PROJECT_SOURCE_DIR}/cmake/build_version.cmake
    BYPRODUCTS ${out}
    VERBATIM)
  add_library(meterops_build_version OBJECT ${out})
  target_include_directories(meterops_build_version PRIVATE ${PROJECT_SOURCE_DIR}/src)
  add_dependencies(meterops_build_version meterops_build_description)
endfunction()

# `cmake --install` puts the programs in bin/ (component "programs"); the test
# tools only with `--component testtools`, never in a plain install.
function(meterops_programs)
  meterops_build_description()
  include(GNUInstallDirs)
  file(GLOB apps CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/apps/*.cpp)
  # `--target programs` builds what the "programs" component installs, no tests.
  add_custom_target(programs)
  foreach(app ${apps})
    get_filename_component(name ${app} NAME_WE)
    add_executable(${name} ${app})
    add_dependencies(programs ${name})
    meterops_link_program(${name})
    target_link_libraries(${name} PRIVATE meterops_build_version)
    if(METEROPS_ALLOCATOR AND name IN_LIST METEROPS_ALLOCATOR_PROGRAMS)
      target_link_libraries(${name} PRIVATE ${METEROPS_ALLOCATOR})
    endif()
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  endforeach()
  file(GLOB tools LIST_DIRECTORIES true CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/*)
  foreach(dir ${tools})
    if(IS_DIRECTORY ${dir})
      get_filename_component(name ${dir} NAME)
      file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
      if(srcs)
        add_executable(${name} ${srcs})
        meterops_link_program(${name})
        install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT testtools EXCLUDE_FROM_ALL)
      endif()
    endif()
  endforeach()
endfunction()

# The files of a deployment without a cluster, under share/meterops/ (component
# "deploy"): the systemd units and the example of /etc/meterops/meterops.env.
# Listed by suffix, so a real env file beside them is never installed.
function(meterops_install_deploy)
  include(GNUInstallDirs)
  file(GLOB units CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/deploy/systemd/*.service
       ${PROJECT_SOURCE_DIR}/deploy/systemd/*.timer)
  install(FILES ${units} DESTINATION ${CMAKE_INSTALL_DATADIR}/meterops/systemd COMPONENT deploy)
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/meterops.env.example
          DESTINATION ${CMAKE_INSTALL_DATADIR}/meterops COMPONENT deploy)
endfunction()

# Tests that start threads, directly or through the programs they run, say so
# in their own file with a line "// ctest-label: concurrency": the
# ThreadSanitizer stage builds and runs only these (label "concurrency").
# They run any program (the settings and --check tables run every one), so
# the stage builds every program and test tool with them.
set(METEROPS_CONCURRENCY_PROGRAMS programs mediator_sim rest_gateway)

# tests/support/*.cpp is a helper library. The tests of one folder
# tests/<folder>/ make one executable, test_<folder>, and the files marked
# "// ctest-label: concurrency" a second, test_<folder>_concurrency: every
# executable links gRPC, protobuf and libpq, so one per file cost a link each
# (73 of them, three builds in CI). ctest still runs each test case as its own
# process, so no case sees another's state.
function(meterops_tests)
  include(GoogleTest)
  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
  add_library(meterops_testsupport STATIC ${support})
  target_include_directories(meterops_testsupport PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(meterops_testsupport PUBLIC meterops_util GTest::gtest GTest::gmock PkgConfig::HTTPLIB PkgConfig::LIBPQ)
  target_include_directories(meterops_testsupport PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(meterops_testsupport PUBLIC
    METEROPS_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    METEROPS_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*_test.cpp)
  set(groups "")
  foreach(t ${tests})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${t})
    string(REGEX REPLACE "\\.cpp$" "" rel ${rel})
    string(REGEX MATCH "^[^/]+" pkg ${rel})
    # Read at configure time; a test file's edit re-runs it, so a new marker counts.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${t})
    file(STRINGS ${t} concurrency_marker LIMIT_COUNT 1 REGEX "^// ctest-label: concurrency")
    set(group test_${pkg})
    if(concurrency_marker)
      set(group test_${pkg}_concurrency)
    endif()
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(${group}_files "")
      set(${group}_libs "")
      set(${group}_label unit)
      if(concurrency_marker)
        set(${group}_label concurrency)
      endif()
    endif()
    list(APPEND ${group}_files ${t})
    # tests/<package>/... links that package; tests/integration/... only
    # runs programs, so it needs util alone.
    set(pkg_lib "")
    if(TARGET meterops_${pkg})
      set(pkg_lib meterops_${pkg})
    elseif(NOT pkg STREQUAL "integration")
      set(pkg_lib ${METEROPS_PACKAGES})
    endif()
    list(APPEND ${group}_libs ${pkg_lib})
  endforeach()
  set(concurrency_targets "")
  foreach(group ${groups})
    list(REMOVE_DUPLICATES ${group}_libs)
    add_executable(${group} ${${group}_files})
    set_target_properties(${group} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${group} PRIVATE ${${group}_libs} meterops_testsupport GTest::gtest_main)
    if(${group}_label STREQUAL concurrency)
      list(APPEND concurrency_targets ${group})
    endif()
    gtest_discover_tests(${group} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS ${${group}_label})
  endforeach()
  add_custom_target(concurrency_tests)
  add_dependencies(concurrency_tests ${concurrency_targets} ${METEROPS_CONCURRENCY_PROGRAMS})
endfunction()

function(meterops_benchmarks)
  file(GLOB benches CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*_bench.cpp)
  foreach(b ${benches})
    get_filename_component(name ${b} NAME_WE)
    add_executable(${name} ${b})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    target_link_libraries(${name} PRIVATE ${METEROPS_PACKAGES} meterops_testsupport benchmark::benchmark)
  endforeach()
endfunction()
