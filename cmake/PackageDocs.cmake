# cmake -DDOCS=<files> -DMAN=<page> -DOUT=<folder> -P PackageDocs.cmake: the package's documents as Debian
# ships them, in OUT/doc (one flat folder) and OUT/man.
# Compressed as debhelper would (gzip -9n, over 4 KiB), except what a tool or an operator takes as it is: the
# JSON files (an OpenAPI viewer, Grafana's import) and the example settings (copied to conf.ini).
cmake_minimum_required(VERSION 3.25)

function(gzip_file file)
  execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed (${rc})")
  endif()
endfunction()

file(REMOVE_RECURSE ${OUT}/doc ${OUT}/man)
file(MAKE_DIRECTORY ${OUT}/doc ${OUT}/man)
set(names)
foreach(file IN LISTS DOCS)
  get_filename_component(name ${file} NAME)
  if(name IN_LIST names)
    message(FATAL_ERROR "two documents named ${name}: the package's folder is flat")
  endif()
  list(APPEND names ${name})
  file(COPY_FILE ${file} ${OUT}/doc/${name})
  file(SIZE ${file} size)
  if(size GREATER 4096 AND NOT name MATCHES "\\.json$" AND NOT name STREQUAL "conf.ini.example")
    gzip_file(${OUT}/doc/${name})
  endif()
endforeach()

get_filename_component(page ${MAN} NAME)
file(COPY_FILE ${MAN} ${OUT}/man/${page})
gzip_file(${OUT}/man/${page})
