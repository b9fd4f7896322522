target_sources(pv_pages PRIVATE
  GraphPageIds.h
  GraphPage.h
  GraphPage.cpp
  DataLoggingPageIds.h
  DataLogWriter.h
  DataLogWriter.cpp
  DataLoggingPage.h
  DataLoggingPage.cpp
)
