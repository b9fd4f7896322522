target_sources(pv_pages PRIVATE
  RegulationPageIds.h
  RegulationPage.h
  RegulationPage.cpp
)
