# Configures the cm4 preset once and builds its images; called by the host
# build with SOURCE_DIR and BUILD_DIR.
if(NOT EXISTS ${BUILD_DIR}/CMakeCache.txt)
    execute_process(COMMAND ${CMAKE_COMMAND} --preset cm4
        WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "configuring the cm4 preset failed")
    endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build --preset cm4
    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building the cm4 images failed")
endif()
