# Helpers shared by the CMake files of the components and their tests.

macro(tovi_add_subdirectory_if_present dir)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
        add_subdirectory(${dir})
    endif()
endmacro()

# tovi_add_gtest(NAME name SOURCES ... [LIBS ...] [LABELS ...])
# A GoogleTest program with the isolated-network main; its cases are discovered
# when ctest runs (inside the namespace), one ctest entry per case.
function(tovi_add_gtest)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE tovi_gtest_main ${T_LIBS})
    include(GoogleTest)
    # A list inside PROPERTIES must keep its separators escaped.
    string(REPLACE ";" "\\;" _labels "cpp;${T_LABELS}")
    gtest_discover_tests(${T_NAME}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${_labels}"
        ENVIRONMENT "TOVI_DOMAIN_COUNTER=${CMAKE_BINARY_DIR}/test-domains.counter")
endfunction()

# tovi_add_pytest(path/to/test_file.py [TIMEOUT s])
# One ctest entry per pytest file, run with the system interpreter against the
# module of this build tree.
function(tovi_add_pytest file)
    cmake_parse_arguments(T "" "TIMEOUT" "" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    get_filename_component(name ${file} NAME_WE)
    add_test(NAME py_${name}
        COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/${file}
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(py_${name} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        LABELS python
        ENVIRONMENT "PYTHONPATH=${TOVI_MODULE_DIR};TOVI_BUILD_DIR=${CMAKE_BINARY_DIR};TOVI_DOMAIN_COUNTER=${CMAKE_BINARY_DIR}/test-domains.counter;PYTHONDONTWRITEBYTECODE=1")
endfunction()
