// not esnacc output
