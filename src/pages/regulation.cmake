target_sources(pv_pages PRIVATE
  PulsaverdePage6.h
  PulsaverdePage6.cpp
)
