target_sources(pv_pages PRIVATE
  ControlPageIds.h
  TimerPageIds.h
  UpDownButtons.h
  UpDownButtons.cpp
  PulsaverdePage1.h
  PulsaverdePage1.cpp
  PulsaverdePage2.h
  PulsaverdePage2.cpp
)
