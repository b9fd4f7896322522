target_sources(pv_pages PRIVATE
  GraphPageIds.h
  PulsaverdePage3.h
  PulsaverdePage3.cpp
  DataLoggingPageIds.h
  DataLogWriter.h
  DataLogWriter.cpp
  PulsaverdePage4.h
  PulsaverdePage4.cpp
)
