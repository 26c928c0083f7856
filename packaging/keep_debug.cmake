# cmake -DPROGRAM=FILE -DDEBUG_DIR=DIR -DOBJCOPY=objcopy -DREADELF=readelf -P keep_debug.cmake
# copies the debug symbols of FILE to DIR/.build-id/NN/REST.debug, where NNREST is its build ID.
execute_process(COMMAND ${READELF} -n ${PROGRAM} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${PROGRAM} has no build ID")
endif()
set(debugFile "${DEBUG_DIR}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
get_filename_component(debugFolder "${debugFile}" DIRECTORY)
file(MAKE_DIRECTORY "${debugFolder}")
execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${PROGRAM} ${debugFile}
                COMMAND_ERROR_IS_FATAL ANY)
