# ThreadSanitizer build: every target of the tree instrumented for data
# races. It cannot be combined with AddressSanitizer (MIVORO_SANITIZE) or the
# fuzz build in one binary, so it is a build of its own (build/tsan).
option(MIVORO_TSAN "Build everything with ThreadSanitizer (not with MIVORO_SANITIZE)" OFF)
if(MIVORO_TSAN)
  if(MIVORO_SANITIZE OR MIVORO_FUZZ)
    message(FATAL_ERROR "MIVORO_TSAN cannot be combined with MIVORO_SANITIZE or MIVORO_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
