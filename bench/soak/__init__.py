"""The parts of the soak's clients and report; bench/soak.py runs them."""
