# krt_test_tag(<variable>) sets <variable> to the word every test name of this
# build starts with: the pointer width (x64 or i386), -asan in the
# AddressSanitizer build and -tsan in the ThreadSanitizer build, so that a
# run's output shows which configuration each result is for. tests/ and fuzz/ both name their tests with it.
function(krt_test_tag out)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(tag i386)
  else()
    set(tag x64)
  endif()
  if(KRT_SANITIZE)
    string(APPEND tag -asan)
  endif()
  if(KRT_TSAN)
    string(APPEND tag -tsan)
  endif()
  set(${out} ${tag} PARENT_SCOPE)
endfunction()
