# The editing model end to end with the real segmentation model.
set_tests_properties(model_real PROPERTIES LABELS model)
