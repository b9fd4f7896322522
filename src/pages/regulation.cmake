target_sources(pv_pages PRIVATE
  RegulationPageIds.h
  PulsaverdePage6.h
  PulsaverdePage6.cpp
)
