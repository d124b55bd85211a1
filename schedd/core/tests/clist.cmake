# The routable record list.
wq_add_test(NAME schedd_context_list_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ContextListTest.cpp LABELS unit tsan LIBS wqschedd)
