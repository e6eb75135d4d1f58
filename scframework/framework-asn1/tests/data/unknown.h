// not esnacc output
class X;
