# The panel's screenshots for the README (`make screenshots`), rendered offscreen from the
# real widgets, model and segmenter.
add_executable(parvel-screenshots screenshots/main.cpp)
target_link_libraries(parvel-screenshots PRIVATE parvel_test_support)
