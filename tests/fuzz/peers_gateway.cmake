# Parsers of what the kernel and gateways send to the interface watcher and the
# port mapper, and of the mappings text read back from the account record.
corvane_fuzzer(netlink_walkers SOURCES ${CMAKE_CURRENT_LIST_DIR}/netlink_walkers_fuzz.cpp LIBS corvane_peers)
corvane_fuzzer(ssdp_answer SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssdp_answer_fuzz.cpp LIBS corvane_peers)
corvane_fuzzer(upnp_description SOURCES ${CMAKE_CURRENT_LIST_DIR}/upnp_description_fuzz.cpp LIBS corvane_peers)
corvane_fuzzer(soap_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/soap_reply_fuzz.cpp LIBS corvane_peers)
corvane_fuzzer(mappings_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/mappings_text_fuzz.cpp LIBS corvane_peers)
corvane_fuzzer(natpmp_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/natpmp_answers_fuzz.cpp
               LIBS corvane_peers corvane_fuzz_support)
