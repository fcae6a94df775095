# Configures the cross build once and builds its images; called by the host
# build with SOURCE_DIR and BUILD_DIR. The cm4 preset's own folder is built
# through the preset; any other folder (KORVEL_CM4_BUILD, for a build of
# one's own) with the same toolchain and settings.
if(BUILD_DIR STREQUAL "${SOURCE_DIR}/build/cm4")
    set(configure ${CMAKE_COMMAND} --preset cm4)
    set(build ${CMAKE_COMMAND} --build --preset cm4)
else()
    set(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G Ninja
        -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/arm-none-eabi.cmake
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BUILD_TESTS=OFF)
    set(build ${CMAKE_COMMAND} --build ${BUILD_DIR})
endif()
if(NOT EXISTS ${BUILD_DIR}/CMakeCache.txt)
    execute_process(COMMAND ${configure} WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "configuring the cm4 images failed")
    endif()
endif()
execute_process(COMMAND ${build} WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building the cm4 images failed")
endif()
