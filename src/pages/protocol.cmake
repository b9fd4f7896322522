target_sources(pv_pages PRIVATE
  ProtocolPageIds.h
  ProtocolPage.h
  ProtocolPage.cpp
)
target_link_libraries(pv_pages PUBLIC pv_protocol)
