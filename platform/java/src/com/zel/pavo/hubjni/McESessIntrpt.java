package com.zel.pavo.hubjni;

/** Client error 3. */
public class McESessIntrpt extends com.zel.pavo.util.CuException {
    public McESessIntrpt(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
