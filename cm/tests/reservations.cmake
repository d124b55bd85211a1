# Reservations at the central manager in process: the machine's view, the
# reservation object, its timer queues, the machine choice and binding.
wq_add_test(NAME cm_reservation_test SOURCES ReservationTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
