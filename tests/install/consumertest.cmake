# Installs the build tree into a fresh prefix, then configures, builds and runs the
# consumer project against it: the installed headers, library and CMake package must be
# enough on their own.
#
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... [-DCONFIG=...] [-DGENERATOR=...]
#       [-DCXX_COMPILER=...] [-DCOMPILER_LAUNCHER=...] [-DSANITIZE_FLAGS=...] -P consumertest.cmake

foreach(_var BUILD_DIR WORK_DIR CONSUMER_DIR)
    if(NOT ${_var})
        message(FATAL_ERROR "consumertest.cmake: ${_var} is not set")
    endif()
endforeach()

function(run_step what)
    execute_process(COMMAND ${ARGN}
        RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(NOT _result EQUAL 0)
        message(FATAL_ERROR "${what} failed (${_result}):\n${_out}")
    endif()
    set(step_output "${_out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(_prefix ${WORK_DIR}/prefix)
set(_build ${WORK_DIR}/build)

set(_config_args)
if(CONFIG)
    set(_config_args --config ${CONFIG})
endif()
run_step("Installing ${BUILD_DIR}"
    ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${_prefix} ${_config_args})

# Private headers stay out of the installed tree, the export header is in it, and every
# header's quoted includes resolve inside it (a public header that includes a private one
# compiles in the source tree but not for a consumer).
set(_include ${_prefix}/include/CorvaneCore)
if(NOT EXISTS ${_include}/corvanecore_global.h)
    message(FATAL_ERROR "corvanecore_global.h was not installed")
endif()
file(GLOB_RECURSE _headers ${_include}/*.h)
foreach(_header IN LISTS _headers)
    if(_header MATCHES "_p\\.h$")
        message(FATAL_ERROR "A private header was installed: ${_header}")
    endif()
    get_filename_component(_folder ${_header} DIRECTORY)
    file(STRINGS ${_header} _includes REGEX "^#include \"")
    foreach(_line IN LISTS _includes)
        string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" _name "${_line}")
        if(NOT EXISTS ${_include}/${_name} AND NOT EXISTS ${_folder}/${_name})
            message(FATAL_ERROR "${_header} includes \"${_name}\", which is not installed")
        endif()
    endforeach()
endforeach()

set(_configure_args
    -S ${CONSUMER_DIR} -B ${_build}
    -DCMAKE_PREFIX_PATH=${_prefix}
    # Only the installed package may be found, never a package registry entry.
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
if(GENERATOR)
    list(APPEND _configure_args -G ${GENERATOR})
endif()
if(CONFIG)
    list(APPEND _configure_args -DCMAKE_BUILD_TYPE=${CONFIG})
endif()
if(CXX_COMPILER)
    list(APPEND _configure_args -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
if(COMPILER_LAUNCHER)
    list(APPEND _configure_args -DCMAKE_CXX_COMPILER_LAUNCHER=${COMPILER_LAUNCHER})
endif()
if(SANITIZE_FLAGS)
    # A library built with sanitizers needs their run-time in the program that loads it.
    list(APPEND _configure_args
        "-DCMAKE_CXX_FLAGS=${SANITIZE_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
endif()
run_step("Configuring the consumer" ${CMAKE_COMMAND} ${_configure_args})
# The package must come from this prefix, not from an earlier install elsewhere.
file(STRINGS ${_build}/CMakeCache.txt _found REGEX "^CorvaneCore_DIR:")
string(FIND "${_found}" "${_prefix}/" _at)
if(NOT _at GREATER -1)
    message(FATAL_ERROR "The consumer found another CorvaneCore package: ${_found}")
endif()
run_step("Building the consumer" ${CMAKE_COMMAND} --build ${_build} ${_config_args})

find_program(_consumer consumer PATHS ${_build} ${_build}/${CONFIG} NO_DEFAULT_PATH REQUIRED)
run_step("Running the consumer" ${_consumer})
message(STATUS "consumer:\n${step_output}")

set(_expected
    "Folder Path: #automanaged#"
    "log: Warning while renaming or moving file or folder: held by \"Proofs\"")
foreach(_line IN LISTS _expected)
    string(FIND "${step_output}" "${_line}" _at)
    if(_at EQUAL -1)
        message(FATAL_ERROR "The consumer's output lacks \"${_line}\"")
    endif()
endforeach()

# The installed service unit runs the mirelo of this prefix, and the service manager's own
# checker (where there is one) accepts it.
file(GLOB_RECURSE _unit ${_prefix}/*/mirelo.service)
if(NOT _unit)
    message(FATAL_ERROR "mirelo.service was not installed")
endif()
file(STRINGS ${_unit} _exec REGEX "^ExecStart=")
string(FIND "${_exec}" "ExecStart=${_prefix}/bin/mirelo " _at)
if(NOT _at EQUAL 0)
    message(FATAL_ERROR "The unit does not run the installed mirelo: ${_exec}")
endif()
find_program(_analyze systemd-analyze)
if(_analyze)
    run_step("Checking ${_unit}" ${_analyze} verify ${_unit})
endif()
