target_sources(pv_pages PRIVATE
  PulsaverdePage3.h
  PulsaverdePage3.cpp
  PulsaverdePage4.h
  PulsaverdePage4.cpp
)
