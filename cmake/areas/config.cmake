# The configuration's tests.
corvanta_test(test_config
  SOURCES
    tests/unit/config_context_test.cpp
    tests/unit/config_permissions_test.cpp
    tests/unit/config_catalogue_test.cpp
  LIBS corvanta_config)
target_compile_definitions(test_config PRIVATE CORVANTA_CSP_CHAT_ORIGIN="${CORVANTA_CSP_CHAT_ORIGIN}")
