<?xml version="1.0" encoding="UTF-8"?>
<!-- An EXSLT function that calls itself without end. -->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:func="http://exslt.org/functions"
    xmlns:my="urn:corvane:test"
    extension-element-prefixes="func">
  <xsl:output method="text"/>
  <func:function name="my:again">
    <xsl:param name="n"/>
    <func:result select="my:again($n + 1)"/>
  </func:function>
  <xsl:template match="/">
    <xsl:value-of select="my:again(0)"/>
  </xsl:template>
</xsl:stylesheet>
