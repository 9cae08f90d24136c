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
    gtest_discover_tests(${T_NAME}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES TIMEOUT ${T_TIMEOUT})
    # The properties given to the discovery reach the cases as one flattened
    # list (CMake 3.25): a list value loses its separators and misaligns every
    # property after it. The labels and the environment (the domain counter
    # that the Python suites share) are set from a file that ctest reads after
    # the discovery's, once the cases are known.
    set(_properties ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_properties.cmake)
    file(WRITE ${_properties}
        "if(${T_NAME}_TESTS)\n"
        "    set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"cpp;${T_LABELS}\"\n"
        "        ENVIRONMENT \"TOVI_DOMAIN_COUNTER=${CMAKE_BINARY_DIR}/test-domains.counter\")\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_properties})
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
