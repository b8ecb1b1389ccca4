if(ZEPH_SANITIZE)
  add_compile_options(-fsanitize=${ZEPH_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${ZEPH_SANITIZE})
  if(ZEPH_SANITIZE MATCHES "undefined")
    # A UB report fails the test instead of scrolling past.
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
if(ZEPH_FUZZ)
  # Every library that a fuzz target links is instrumented for coverage.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
