target_sources(pv_pages PRIVATE
  GraphPageIds.h
  GraphPage.h
  GraphPage.cpp
  DataLoggingPageIds.h
  DataLoggingPage.h
  DataLoggingPage.cpp
)
