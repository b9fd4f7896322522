target_sources(pv_pages PRIVATE
  ControlPageIds.h
  TimerPageIds.h
  UpDownButtons.h
  UpDownButtons.cpp
  ControlPage.h
  ControlPage.cpp
  TimerPage.h
  TimerPage.cpp
)
