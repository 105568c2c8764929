# cmake -DEXE=<built executable> -DOUT=<file> -P DefaultConf.cmake: the conf.ini a first start writes.
set(dir ${OUT}.dir)
file(REMOVE_RECURSE ${dir})
file(MAKE_DIRECTORY ${dir})
file(COPY ${EXE} DESTINATION ${dir})
get_filename_component(name ${EXE} NAME)
# --check-config writes the defaults beside the executable and starts nothing.
execute_process(COMMAND ${dir}/${name} --check-config OUTPUT_QUIET ERROR_QUIET)
if(NOT EXISTS ${dir}/conf.ini)
  message(FATAL_ERROR "${EXE} --check-config wrote no conf.ini")
endif()
file(COPY_FILE ${dir}/conf.ini ${OUT})
file(REMOVE_RECURSE ${dir})
