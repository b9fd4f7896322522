target_sources(pv_pages PRIVATE
  PulsaverdePage1.h
  PulsaverdePage1.cpp
  PulsaverdePage2.h
  PulsaverdePage2.cpp
)
