<?xml version="1.0" encoding="UTF-8"?>
<!-- Tries to write a second file next to its result; the tests put in the path. -->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:exsl="http://exslt.org/common"
    extension-element-prefixes="exsl">
  <xsl:output method="text" encoding="UTF-8"/>
  <xsl:template match="/Job">
    <exsl:document href="@HREF@" method="text">
      <xsl:value-of select="@ID"/>
    </exsl:document>
    <xsl:value-of select="@Name"/>
  </xsl:template>
</xsl:stylesheet>
